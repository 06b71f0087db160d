// Option enumerations shared by several subsystems.
#pragma once
#include <cstdint>

namespace pym {

enum class Kinematics : std::uint8_t { PlaneStress = 0, PlaneStrain = 1, Axisymmetric = 2, Full3D = 3 };
enum class MaterialSymmetry : std::uint8_t { Isotropic = 0, Orthotropic = 1, Anisotropic = 2 };
enum class SolveMethod : std::uint8_t { Lu = 0, Cholesky = 1 };
enum class Verbosity : std::uint8_t { Silent = 0, Brief = 1, Detailed = 2 };
enum class NodeOrder : std::uint8_t { Pymavlor = 0, Gmsh = 1, Med = 2 };
enum class FrontRelaxation : std::uint8_t { Free = 0, Along = 1, None = 2 };
// What an evolution query outside the tabulated range yields.
enum class OutOfRange : std::uint8_t { Error = 0, Clamp = 1, Extrapolate = 2 };

}  // namespace pym
