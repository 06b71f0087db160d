"""Meshes and fields to and from MEDCoupling objects, through the flat-array exchange."""
from ._pymavlor import from_arrays, to_arrays

UNGROUPED = "<ungrouped>"
# Element type -> (MEDCoupling geometric type name, dimension).
TYPES = {
    "POI1": ("NORM_POINT1", 0), "SEG2": ("NORM_SEG2", 1), "SEG3": ("NORM_SEG3", 1),
    "TRI3": ("NORM_TRI3", 2), "TRI6": ("NORM_TRI6", 2), "QUA4": ("NORM_QUAD4", 2),
    "QUA8": ("NORM_QUAD8", 2), "QUA9": ("NORM_QUAD9", 2), "TET4": ("NORM_TETRA4", 3),
    "TET10": ("NORM_TETRA10", 3), "PYRA5": ("NORM_PYRA5", 3), "PENTA6": ("NORM_PENTA6", 3),
    "PENTA15": ("NORM_PENTA15", 3), "HEX8": ("NORM_HEXA8", 3), "HEX20": ("NORM_HEXA20", 3),
    "HEX27": ("NORM_HEXA27", 3),
}


def _mc(mc):
    if mc is None:
        import medcoupling as mc
    return mc


def to_medcoupling(groups, node_fields=None, element_fields=None, name="mesh", mc=None):
    """Meshes and fields as MEDCoupling objects: returns (MEDFileUMesh, list of MEDCouplingFieldDouble).

    `groups` maps names to meshes of one Coords, as for `to_arrays`; each name becomes a group of
    cells of the MEDFileUMesh `name`, whose levels hold the cells by dimension (0 the highest).
    `node_fields` and `element_fields` map field names to a NodeField and an ElementField: a node
    field gives an ON_NODES field on level 0, an element field an ON_CELLS field of one value per
    cell (the mean over its Gauss points) on the cells it defines, all of one level. Component
    names are the arrays' component infos. Cells and nodes follow the MED numbering.
    `mc` is the medcoupling module, imported when not given.
    """
    mc = _mc(mc)
    node_fields = dict(node_fields or {})
    element_fields = dict(element_fields or {})
    flat = to_arrays(groups, node_fields=list(node_fields.values()),
                     element_fields=list(element_fields.values()), order="med")
    dim = flat["dim"]
    row = {t: i for i, t in enumerate(flat["node_tags"])}
    coords = mc.DataArrayDouble(list(flat["node_coords"]), len(row), max(dim, 1))

    # Cells by level, in block order: (type, node rows, tag, groups).
    blocks = [(t, TYPES[t][1], list(nodes), list(tags), gs) for t, nodes, tags, gs in flat["blocks"]]
    top = max((d for _, d, *_ in blocks), default=0)
    levels = {}
    for t, d, nodes, tags, gs in blocks:
        k = len(nodes) // len(tags) if tags else 0
        for c, tag in enumerate(tags):
            levels.setdefault(d - top, []).append((t, [row[n] for n in nodes[c * k:(c + 1) * k]], tag, gs))

    result = mc.MEDFileUMesh()
    result.setName(name)
    result.setCoords(coords)
    where = {}  # cell tag -> (level, MED cell id)
    level_mesh = {}
    for level in sorted(levels, reverse=True):
        cells = levels[level]
        umesh = mc.MEDCouplingUMesh(name, top + level)
        umesh.setCoords(coords)
        umesh.allocateCells(len(cells))
        for t, nodes, _, _ in cells:
            umesh.insertNextCell(getattr(mc, TYPES[t][0]), nodes)
        umesh.finishInsertingCells()
        renumber = umesh.sortCellsInMEDFileFrmt()
        new = renumber.getValues() if renumber is not None else list(range(len(cells)))
        for (_, _, tag, _), i in zip(cells, new):
            where[tag] = (level, i)
        result.setMeshAtLevel(level, umesh)
        level_mesh[level] = result.getMeshAtLevel(level)
        by_group = {}
        for (_, _, _, gs), i in zip(cells, new):
            for g in gs:
                by_group.setdefault(g, []).append(i)
        arrays = []
        for g, ids in by_group.items():
            a = mc.DataArrayInt(sorted(ids))
            a.setName(g)
            arrays.append(a)
        result.setGroupsAtLevel(level, arrays)

    fields = []
    for fname, (components, _, values) in zip(node_fields, flat["node_fields"]):
        f = mc.MEDCouplingFieldDouble(mc.ON_NODES, mc.ONE_TIME)
        f.setName(fname)
        f.setMesh(level_mesh[0])
        f.setArray(_array(mc, values, len(row), components))
        fields.append(f)
    for fname, (components, tags, values, _) in zip(element_fields, flat["cell_fields"]):
        places = [where[t] for t in tags]
        if len({lv for lv, _ in places}) > 1:
            raise ValueError(f"to_medcoupling: element field '{fname}' spans cells of several dimensions")
        n = len(components)
        order = sorted(range(len(places)), key=lambda r: places[r][1])
        f = mc.MEDCouplingFieldDouble(mc.ON_CELLS, mc.ONE_TIME)
        f.setName(fname)
        level = places[0][0] if places else 0
        f.setMesh(level_mesh[level].buildPartOfMySelf([places[r][1] for r in order], True))
        f.setArray(_array(mc, [values[r * n + k] for r in order for k in range(n)], len(order), components))
        fields.append(f)
    return result, fields


def _array(mc, values, rows, components):
    a = mc.DataArrayDouble(list(values), rows, len(components))
    a.setInfoOnComponents(list(components))
    return a


def from_medcoupling(coords, mesh, fields=(), mc=None):
    """A MEDFileUMesh and MEDCouplingFieldDouble fields as meshes and fields on `coords`.

    Returns (meshes by group name, node fields by name, element fields by name), as
    `from_arrays` builds them: one mesh per group of cells (cells of no group under
    "<ungrouped>"), an ON_NODES field on the nodes of `mesh`, an ON_CELLS field on the cells it
    lists, its values taken for every Gauss point of the cell. Component names are the arrays'
    component infos. `mc` is the medcoupling module, imported when not given.
    """
    mc = _mc(mc)
    xyz = mesh.getCoords()
    node_tags = list(range(1, xyz.getNumberOfTuples() + 1))
    names = {getattr(mc, m): t for t, (m, _) in TYPES.items()}

    levels = list(mesh.getNonEmptyLevels())
    groups_of = {}  # (level, cell id) -> group names
    for g in mesh.getGroupsNames():
        for level in mesh.getGrpNonEmptyLevels(g):
            for i in mesh.getGroupArr(level, g).getValues():
                groups_of.setdefault((level, i), []).append(g)
    blocks, tag_of, tag = {}, {}, 0
    for level in levels:
        umesh = mesh.getMeshAtLevel(level)
        for i in range(umesh.getNumberOfCells()):
            tag += 1
            tag_of[(level, i)] = tag
            key = (names[umesh.getTypeOfCell(i)], tuple(groups_of.get((level, i), [UNGROUPED])))
            nodes, tags = blocks.setdefault(key, ([], []))
            nodes.extend(k + 1 for k in umesh.getNodeIdsOfCell(i))
            tags.append(tag)
    arrays = [(t, nodes, tags, list(gs)) for (t, gs), (nodes, tags) in blocks.items()]

    node_fields, cell_fields, node_names, cell_names = [], [], [], []
    for f in fields:
        a = f.getArray()
        components = list(a.getInfoOnComponents())
        values = list(a.getValuesAsTuple())
        values = [x for t in values for x in t]
        if f.getTypeOfField() == mc.ON_NODES:
            node_fields.append((components, node_tags, values))
            node_names.append(f.getName())
        elif f.getTypeOfField() == mc.ON_CELLS:
            part = f.getMesh()
            level = part.getMeshDimension() - mesh.getMeshDimension()
            found, ids = mesh.getMeshAtLevel(level).areCellsIncludedIn(part, 2)
            if not found:
                raise ValueError(f"from_medcoupling: the cells of field '{f.getName()}' are not cells of the mesh")
            cell_fields.append((components, [tag_of[(level, i)] for i in ids.getValues()], values, "cell"))
            cell_names.append(f.getName())
        else:
            raise ValueError(f"from_medcoupling: field '{f.getName()}' is neither ON_NODES nor ON_CELLS")
    node_coords = [x for t in xyz.getValuesAsTuple() for x in t]
    meshes, nfs, efs = from_arrays(coords, node_tags, node_coords, arrays, node_fields=node_fields,
                                   cell_fields=cell_fields, order="med")
    return meshes, dict(zip(node_names, nfs)), dict(zip(cell_names, efs))
