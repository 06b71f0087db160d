import gc
import sys

import numpy as np
import pytest

INT_CODE = "l" if np.dtype("l").itemsize == 8 else "q"
PyBUF_SIMPLE, PyBUF_WRITABLE, PyBUF_FORMAT, PyBUF_ND, PyBUF_STRIDES = 0, 1, 4, 8, 0x18


def test_cannot_be_constructed(probe):
    with pytest.raises(TypeError):
        probe.Array()


@pytest.mark.parametrize("kind, values, fmt", [("d", [1.5, -0.0, 3.0], "d"), ("q", [1, -2, 2**62], INT_CODE)])
def test_items_list_and_repr(probe, kind, values, fmt):
    a = probe.make_array(kind, values)
    assert len(a) == 3 and a.format == fmt
    assert repr(a) == str(a) == f"Array(len=3, format='{fmt}')"
    assert "__str__" not in vars(type(a))  # str falls back on repr
    assert a.tolist() == values and list(a) == values
    assert a[-1] == values[2] and a[-3] == values[0]
    for bad in (3, -4):
        with pytest.raises(IndexError, match="^Array index out of range$"):
            a[bad]
    with pytest.raises(TypeError) as e:
        a["x"]
    assert e.value.__notes__ == ["while processing 'i'"]
    assert type(a.tolist()[0]) is (float if kind == "d" else int)


def test_empty(probe):
    a = probe.make_array("d", [])
    assert len(a) == 0 and repr(a) == "Array(len=0, format='d')" and a.tolist() == [] and not a
    for i in (0, -1):
        with pytest.raises(IndexError):
            a[i]
    assert np.asarray(a).shape == (0,)


def test_numpy_and_memoryview_share_memory(probe):
    a = probe.make_array("d", [1.0, 2.0, 3.0])
    n1, n2 = np.asarray(a), np.asarray(a)
    assert n1.ctypes.data == n2.ctypes.data  # zero copy: the same storage
    assert not n1.flags.writeable
    with pytest.raises(ValueError):
        n1[0] = 5.0
    m = memoryview(a)
    assert m.readonly and m.ndim == 1 and m.itemsize == 8 and m.shape == (3,) and m.strides == (8,)
    assert m.format == "d" and m.tolist() == [1.0, 2.0, 3.0]
    with pytest.raises(TypeError):
        m[0] = 1.0
    qi = np.asarray(probe.make_array("q", [4, 5]))
    assert qi.dtype == np.int64 and qi.tolist() == [4, 5]


def test_view_outlives_array(probe):
    a = probe.make_array("d", [7.0, 8.0])
    m = memoryview(a)
    n = np.asarray(a)
    del a
    gc.collect()
    assert m.tolist() == [7.0, 8.0]
    assert n.tolist() == [7.0, 8.0]
    # A copied view (memoryview of a memoryview) keeps valid strides.
    m2 = memoryview(m)
    del m
    assert m2.strides == (8,) and m2.tolist() == [7.0, 8.0]


def test_buffer_requests(probe):
    a = probe.make_array("d", [1.0, 2.0])
    before = sys.getrefcount(a)
    for flags in (PyBUF_WRITABLE, PyBUF_WRITABLE | PyBUF_STRIDES | PyBUF_FORMAT):
        with pytest.raises(BufferError, match="^pymavlor arrays are read-only$"):
            probe.buffer_info(a, flags)
    assert sys.getrefcount(a) == before  # a refused request leaves no reference behind
    info = probe.buffer_info(a, PyBUF_SIMPLE)
    assert info == {"len": 16, "itemsize": 8, "readonly": 1, "ndim": 1, "format": None, "shape": None,
                    "strides": None}
    info = probe.buffer_info(a, PyBUF_ND | PyBUF_FORMAT)
    assert info["shape"] == 2 and info["strides"] is None and info["format"] == "d"
    info = probe.buffer_info(a, PyBUF_STRIDES)
    assert info["shape"] == 2 and info["strides"] == 8 and info["format"] is None
    assert sys.getrefcount(a) == before
