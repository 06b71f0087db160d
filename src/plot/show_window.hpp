// The windows of mesh and submesh pictures: framed on the geometry's box, shown until closed.
#pragma once
#include <optional>
#include <string>

#include "containers/mesh.hpp"
#include "plot/plot_request.hpp"

namespace pym {

// The submesh forms expect the caller to hold the submesh's read lock.
void show_submesh_window(const SubMesh& submesh, const PlotRequest& request, const std::optional<std::string>& title);
void show_mesh_window(const Mesh& mesh, const PlotRequest& request, const std::optional<std::string>& title);
void show_submesh_wireframe_window(const SubMesh& submesh, const PlotRequest& request,
                                   const std::optional<std::string>& title);
void show_mesh_wireframe_window(const Mesh& mesh, const PlotRequest& request, const std::optional<std::string>& title);

}  // namespace pym
