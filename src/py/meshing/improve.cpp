// regularize, cleanup and merge_triangles, and their Mesh twins.
#include "meshing/improve/merge_triangles.hpp"
#include "meshing/improve/improve.hpp"
#include "py/binding/errors.hpp"
#include "py/meshing/frame.hpp"

namespace pym::py::mesh_ops {
namespace {

// Exposes three surface-mesh improvers to Python, each as a module function and as a Mesh method.
// A struct pairs the two parameter descriptions with a doc string and a run template, which reads
// the arguments by position and calls the core routine with a cancel check. The mesh reaches run
// separately, so index 0 is the first parameter after it in both forms. The structs have static
// members only and share no state; the two definitions at the end register them during static
// initialisation.
struct Regularize {
  // The defaults are text here and values in run, so each pair has to change together: "20" with
  // 20, "True" with true, "False" with false.
  static constexpr auto function =
      describe("regularize", nullptr, "mesh", opt("sweeps", "20"), opt("angular", "True"), opt("in_place", "False"));
  static constexpr auto method =
      describe("regularize", "Mesh", opt("sweeps", "20"), opt("angular", "True"), opt("in_place", "False"));
  static constexpr const char* doc =
      "Move the interior nodes of a surface mesh to improve its cells, leaving the connectivity and the\n"
      "boundary as they are. `sweeps` is the number of passes; `angular=True` aims at the right angles a\n"
      "quadrangle wants, `False` at the barycentre of the node's one-ring. With `in_place=True` the new\n"
      "positions are written onto the caller's nodes and the result holds the input's submeshes;\n"
      "otherwise the moved nodes are duplicated and the input keeps its positions. No boundary node\n"
      "ever moves, and a node takes a new position only when every incident cell stays valid and the\n"
      "worst incident quality does not get worse. Running `cleanup` first usually unlocks the\n"
      "smoothing. TRI3 and QUA4 only, in 2-D; another cell kind is refused, except POI1 and SEG2, which\n"
      "are not smoothed: a new mesh (`in_place=False`) leaves their submeshes out and holds the TRI3 and\n"
      "QUA4 ones alone, while `in_place=True` keeps them, so the nodes of an inner line (SEG2 cells over\n"
      "interior nodes) and of POI1 cells move with the surface.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    // Only an omitted argument gives 20; `regularize(m, 5)` and `m.regularize(5)` both arrive here
    // with 5 at index 0.
    const std::uint64_t sweeps = a.passed(0) ? a.count(0) : 20;
    const bool angular = a.flag_or(1, true);
    const bool in_place = a.flag_or(2, false);
    // The path is spelled from pym because a bare mesh_ops:: would be looked up from the inside
    // out and find this binding namespace, pym::py::mesh_ops, before the core one.
    return pym::mesh_ops::regularize(mesh, sweeps, angular, in_place, interpreter_cancel_check());
  }
};

struct Cleanup {
  static constexpr auto function = describe("cleanup", nullptr, "mesh");
  static constexpr auto method = describe("cleanup", "Mesh");
  static constexpr const char* doc =
      "Fix the connectivity of a surface mesh: remove its doublets, give up the interior nodes that\n"
      "carry too few cells, and switch diagonals. A doublet is an interior node between only two\n"
      "quadrangles, which are merged; a node's valence is wrong when it differs from the count its\n"
      "angles want (four inside, two on a straight boundary); a diagonal switch turns the edge shared by\n"
      "two quadrangles when that lowers the valence error around them; a collapse gives up an interior\n"
      "node of three cells, re-cutting their polygon with one cell fewer, and a pair collapse gives up\n"
      "two neighbouring interior nodes together. Every move keeps the cells convex and is undone when\n"
      "the worst cell around gets worse. No node of the contour ever moves or is given up. Triangles\n"
      "leave two at a time; lone ones are `merge_triangles`'s job. TRI3 and QUA4 only, in 2-D.\n"
      "The result comes back wound the way it went in, clockwise or not.";
  // The arguments are unnamed since there is nothing to read beyond the mesh. The parameter stays
  // so that run has the same shape as in the other structs and the shared registration templates
  // accept it.
  template <class A>
  static Mesh run(const Mesh& mesh, const A&) {
    return pym::mesh_ops::cleanup(mesh, interpreter_cancel_check());
  }
};

struct MergeTriangles {
  static constexpr auto function = describe("merge_triangles", nullptr, "mesh");
  static constexpr auto method = describe("merge_triangles", "Mesh");
  static constexpr const char* doc = "Remove the triangles from a quadrangle-dominant mesh, in pairs.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A&) {
    return pym::mesh_ops::merge_triangles(mesh, interpreter_cancel_check());
  }
};

// The structs are passed as types; no object of them is created.
const bool functions_registered = register_functions<Regularize, Cleanup, MergeTriangles>("mesh");
// This list and the one above are independent: a struct added to just one of them would exist as a
// function or as a method, but not both.
const ClassBlock mesh_improve("Mesh", {method_of<Regularize>(), method_of<Cleanup>(), method_of<MergeTriangles>()});

}  // namespace
}  // namespace pym::py::mesh_ops
