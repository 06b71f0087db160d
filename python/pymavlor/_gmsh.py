"""The current gmsh model as meshes, through the flat-array exchange."""
from ._pymavlor import element_type_from_gmsh, from_arrays

UNGROUPED = "<ungrouped>"


def from_gmsh(coords, gmsh=None):
    """The mesh of the current gmsh model as meshes on `coords`, one per physical group.

    Returns a dict from physical-group name to Mesh, built as `read_gmsh` builds it from the
    model written to a file: the elements that file would hold (those of the physical groups,
    or of every entity when the model has none or `Mesh.SaveAll` is set), a group without a
    name as "physical <tag>", elements of no group under "<ungrouped>", an element of several
    groups in each of their meshes, nodes created in ascending order of their gmsh tags.
    `gmsh` is the gmsh module, imported when not given; the model must be meshed.
    """
    if gmsh is None:
        import gmsh
    model = gmsh.model
    tags, xyz, _ = model.mesh.getNodes()
    tags = [int(t) for t in tags]
    xyz = [float(x) for x in xyz]
    rows = sorted(range(len(tags)), key=tags.__getitem__)
    node_tags = [tags[r] for r in rows]
    node_coords = [x for r in rows for x in xyz[3 * r:3 * r + 3]]

    save_all = gmsh.option.getNumber("Mesh.SaveAll") != 0
    grouped = bool(model.getPhysicalGroups())
    blocks = {}  # (element type, group names) -> node tags, in order of first element
    for dim, tag in sorted(model.getEntities()):
        physicals = list(model.getPhysicalGroupsForEntity(dim, tag))
        if grouped and not physicals and not save_all:
            continue
        names = tuple(model.getPhysicalName(dim, p) or f"physical {p}" for p in physicals) or (UNGROUPED,)
        types, _, connectivity = model.mesh.getElements(dim, tag)
        for code, nodes in zip(types, connectivity):
            key = (element_type_from_gmsh(int(code)), names)
            blocks.setdefault(key, []).extend(int(n) for n in nodes)
    arrays = [(t, nodes, list(names)) for (t, names), nodes in blocks.items()]
    meshes, _, _ = from_arrays(coords, node_tags, node_coords, arrays, order="gmsh")
    return meshes
