// Option enumerations shared by several subsystems.
#pragma once
#include <cstdint>

#include "base/option_words.hpp"

namespace pym {

// Fixes the byte-sized codes of the option enumerations and ties each one to a constexpr table of
// words. option_words builds a table from three parts: the name a refusal gives the option, the
// accepted words in match order, and the canonical words. find_word walks the accepted words and
// returns the value of the first match, so an alias needs an entry in that list alone: "full_3d"
// and "solid" both yield Full3D, while a refusal lists "full_3d". The array lengths are deduced
// from the lists, so an enumerator added without a word still compiles and its word has to be
// entered by hand.
enum class Kinematics : std::uint8_t { PlaneStress = 0, PlaneStrain = 1, Axisymmetric = 2, Full3D = 3 };
enum class MaterialSymmetry : std::uint8_t { Isotropic = 0, Orthotropic = 1, Anisotropic = 2 };
enum class SolveMethod : std::uint8_t { Lu = 0, Cholesky = 1 };
enum class Verbosity : std::uint8_t { Silent = 0, Brief = 1, Detailed = 2 };
enum class NodeOrder : std::uint8_t { Pymavlor = 0, Gmsh = 1, Med = 2 };
enum class FrontRelaxation : std::uint8_t { Free = 0, Along = 1, None = 2 };
// What an evolution query outside the tabulated range yields.
enum class OutOfRange : std::uint8_t { Error = 0, Clamp = 1, Extrapolate = 2 };

// Their words.
inline constexpr auto kKinematicsWords = option_words<Kinematics>(
    "kinematics",
    {{"plane_stress", Kinematics::PlaneStress}, {"plane_strain", Kinematics::PlaneStrain},
     {"axisymmetric", Kinematics::Axisymmetric}, {"full_3d", Kinematics::Full3D}, {"solid", Kinematics::Full3D}},
    {"plane_stress", "plane_strain", "axisymmetric", "full_3d"});
inline constexpr auto kMaterialSymmetryWords = option_words<MaterialSymmetry>(
    "symmetry",
    {{"isotropic", MaterialSymmetry::Isotropic}, {"orthotropic", MaterialSymmetry::Orthotropic},
     {"anisotropic", MaterialSymmetry::Anisotropic}},
    {"isotropic", "orthotropic", "anisotropic"});
inline constexpr auto kSolveMethodWords = option_words<SolveMethod>(
    "solver method", {{"lu", SolveMethod::Lu}, {"cholesky", SolveMethod::Cholesky}}, {"lu", "cholesky"});
inline constexpr auto kVerbosityWords = option_words<Verbosity>(
    "verbosity", {{"silent", Verbosity::Silent}, {"brief", Verbosity::Brief}, {"detailed", Verbosity::Detailed}},
    {"silent", "brief", "detailed"});
// "vtk" is the same order as the library's own.
inline constexpr auto kNodeOrderWords = option_words<NodeOrder>(
    "node order",
    {{"pymavlor", NodeOrder::Pymavlor}, {"vtk", NodeOrder::Pymavlor}, {"gmsh", NodeOrder::Gmsh}, {"med", NodeOrder::Med}},
    {"pymavlor", "gmsh", "med"});
// "off" is a second word for None and stays out of the canonical list, so a refusal offers three
// words for three values.
inline constexpr auto kFrontRelaxationWords = option_words<FrontRelaxation>(
    "front relaxation",
    {{"free", FrontRelaxation::Free}, {"along", FrontRelaxation::Along}, {"none", FrontRelaxation::None},
     {"off", FrontRelaxation::None}},
    {"free", "along", "none"});
inline constexpr auto kOutOfRangeWords = option_words<OutOfRange>(
    "out_of_range policy",
    {{"error", OutOfRange::Error}, {"clamp", OutOfRange::Clamp}, {"extrapolate", OutOfRange::Extrapolate}},
    {"error", "clamp", "extrapolate"});

}  // namespace pym
