"""The color3dlut_* module functions: size normalisation, tables read from
Python values, tables generated and transformed through callbacks (with the
slice-assignment rule for results of another length), and the repr text."""
import pytest

import _core_parallel as c

from checks import raises

SIZE_FORM = "Size should be either an integer or a tuple of three integers."
SIZE_RANGE = "Size should be in [2, 65] range."
CHANNELS = "Only 3 or 4 output channels are supported"


def test_signatures_and_docs():
    expected = {
        "color3dlut_check_size": "(size)",
        "color3dlut_new": "(table_obj, size, channels=3, copy_table=True)",
        "color3dlut_generate": "(size, channels, callback)",
        "color3dlut_transform": "(table, size, channels_in, channels_out, with_normals, callback)",
        "color3dlut_repr": "(table_type, size, channels, target_mode)",
    }
    for name, signature in expected.items():
        assert getattr(c, name).__text_signature__ == signature
    assert c.color3dlut_check_size.__doc__ == (
        "Validate and normalize 3D LUT size. Accepts int (converted to 3-tuple)\n"
        "or sequence of 3 ints. Each dimension must be in [2, 65].")
    assert c.color3dlut_generate.__doc__.splitlines()[0] == (
        "Generate a 3D LUT table by calling a Python callback for each position.")
    assert c.color3dlut_transform.__doc__.splitlines()[2] == "Otherwise, receives (*values)."
    assert c.color3dlut_new.__doc__.splitlines()[:2] == [
        "Validate and flatten a 3D LUT table from Python object.",
        "Handles flat list of floats and list of tuples."]
    assert not c.color3dlut_repr.__doc__


@pytest.mark.parametrize("size, expected", [
    (17, (17, 17, 17)), ([17], (17, 17, 17)), ((2, 65, 33), (2, 65, 33)), (2.9, (2, 2, 2)),
    (65.5, (65, 65, 65)), ([2.5, 3.9, 4], (2, 3, 4)),
])
def test_check_size_normalises(size, expected):
    got = c.color3dlut_check_size(size)
    assert got == expected and type(got) is tuple and all(type(v) is int for v in got)


@pytest.mark.parametrize("size, message", [
    (66, SIZE_RANGE), (1, SIZE_RANGE), (-5, SIZE_RANGE), (float("nan"), SIZE_RANGE),
    (float("inf"), SIZE_RANGE), ((2, 66, 3), SIZE_RANGE), ((2, 3), SIZE_FORM), ([], SIZE_FORM),
    ((1, 2, 3, 4), SIZE_FORM), ("17", SIZE_FORM), (None, SIZE_FORM), ([2, "a", 3], SIZE_FORM),
])
def test_check_size_refusals(size, message):
    raises(ValueError, message, c.color3dlut_check_size, size)


def triples(n):
    return [(i, i + 0.25, i + 0.5) for i in range(n)]


def test_new_flattens_nested_and_flat_tables():
    got = c.color3dlut_new(triples(8), (2, 2, 2))
    assert got == [v for t in triples(8) for v in t]
    assert all(type(v) is float for v in got)
    flat = [float(i) for i in range(32)]
    got = c.color3dlut_new(flat, (2, 2, 2), 4, False)
    assert got == flat and got is not flat
    # copy_table has no effect: the result is always a new list.
    assert c.color3dlut_new(table_obj=flat, size=(2, 2, 2), channels=4, copy_table=True) is not flat
    assert c.color3dlut_new(tuple(map(list, triples(8))), (2, 2, 2)) == [v for t in triples(8) for v in t]


@pytest.mark.parametrize("table, size, channels, message", [
    (triples(7), (2, 2, 2), 3,
     "The table should have either channels * size**3 float items or size**3 items of channels-sized tuples "
     "with floats. Table should be: 3x2x2x2. Actual length: 21"),
    ([0.0] * 23, (2, 2, 2), 3,
     "The table should have either channels * size**3 float items or size**3 items of channels-sized tuples "
     "with floats. Table should be: 3x2x2x2. Actual length: 23"),
    ([], (2, 2, 2), 3,
     "The table should have either channels * size**3 float items or size**3 items of channels-sized tuples "
     "with floats. Table should be: 3x2x2x2. Actual length: 0"),
    ([(1.0, 2.0)] * 8, (2, 2, 2), 3, "The elements of the table should have a length of 3."),
    ([0.0] * 24, (1, 2, 2), 3, SIZE_RANGE),
    ([0.0] * 24, (2, 2, 2), 5, CHANNELS),
    ("abc", (2, 2, 2), 3, "Table must be a sequence of floats or a sequence of tuples of floats."),
    ([1.0, "x"], (2, 2, 2), 3, "Table must be a sequence of floats or a sequence of tuples of floats."),
    (5, (2, 2, 2), 3, "Table must be a sequence of floats or a sequence of tuples of floats."),
])
def test_new_refusals(table, size, channels, message):
    raises(ValueError, message, c.color3dlut_new, table, size, channels)


def test_argument_types_of_sizes_and_counts():
    raises(TypeError, None, c.color3dlut_new, [0.0] * 24, 2)
    raises(TypeError, None, c.color3dlut_new, [0.0] * 24, (2, 2))
    raises(OverflowError, None, c.color3dlut_new, [0.0] * 24, (2, 2, 2), -1)
    raises(TypeError, None, c.color3dlut_new, [0.0] * 24, (2, 2, 2), 3, "yes")
    raises(TypeError, None, c.color3dlut_generate, [2, 2, 2], 3, print)
    raises(TypeError, None, c.color3dlut_transform, "abc", (2, 2, 2), 3, None, False, print)
    raises(TypeError, None, c.color3dlut_transform, [0.0] * 24, (2, 2, 2), 3, None, 0, print)
    raises(TypeError, None, c.color3dlut_repr, 5, (2, 2, 2), 3, None)
    raises(TypeError, None, c.color3dlut_repr, "list", (2, 2, 2), 3, 5)


def test_generate_calls_in_grid_order():
    calls = []

    def callback(r, g, b):
        calls.append((r, g, b))
        return (r, g, b)

    table = c.color3dlut_generate((2, 2, 2), 3, callback)
    assert calls == [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (1.0, 1.0, 0.0),
                     (0.0, 0.0, 1.0), (1.0, 0.0, 1.0), (0.0, 1.0, 1.0), (1.0, 1.0, 1.0)]
    assert all(type(v) is float for call in calls for v in call)
    assert table == [v for call in calls for v in call]
    # Three sizes: r fastest, normalised by size - 1.
    calls.clear()
    c.color3dlut_generate((3, 2, 2), 4, lambda r, g, b: calls.append((r, g, b)) or [0, 0, 0, 0])
    assert calls[:4] == [(0.0, 0.0, 0.0), (0.5, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]


# Shorter results shrink the list while the slices lie inside it; once the
# advancing position passes its end, the slices are empty and results are
# inserted at the end: two values each give 22, not 16.
@pytest.mark.parametrize("width, length", [(2, 22), (3, 24), (4, 32), (0, 12), (7, 56)])
def test_generate_results_of_another_length_follow_slice_assignment(width, length):
    table = c.color3dlut_generate((2, 2, 2), 3, lambda r, g, b: [7.0] * width)
    # What a Python list does under the same slice assignments.
    expected = [0.0] * 24
    for k in range(8):
        expected[3 * k:3 * k + 3] = [7.0] * width
    assert table == expected and len(table) == length


def test_generate_refusals_and_callback_errors():
    raises(ValueError, SIZE_RANGE, c.color3dlut_generate, (2, 2, 66), 3, None)
    raises(ValueError, CHANNELS, c.color3dlut_generate, (2, 2, 2), 2, None)

    def failing(r, g, b):
        raise ZeroDivisionError("from the callback")

    raises(ZeroDivisionError, "from the callback", c.color3dlut_generate, (2, 2, 2), 3, failing)
    raises(TypeError, "Can't extract `str` to `Vec`", c.color3dlut_generate, (2, 2, 2), 3, lambda r, g, b: "abc")
    raises(TypeError, None, c.color3dlut_generate, (2, 2, 2), 3, lambda r, g, b: 5)
    raises(TypeError, None, c.color3dlut_generate, (2, 2, 2), 3, None)  # not callable


def test_transform_passes_entries_with_or_without_normals():
    source = [float(i) for i in range(24)]
    seen = []

    def plain(*values):
        seen.append(values)
        return [v * 2 for v in values]

    table, channels = c.color3dlut_transform(source, (2, 2, 2), 3, None, False, plain)
    assert channels == 3 and table == [v * 2 for v in source]
    assert seen[1] == (3.0, 4.0, 5.0) and all(len(s) == 3 for s in seen)

    seen.clear()

    def with_normals(*values):
        seen.append(values)
        return values[3:] + (1.0,)

    table, channels = c.color3dlut_transform(source, (2, 2, 2), 3, 4, True, with_normals)
    assert channels == 4 and len(table) == 32
    assert seen[1] == (1.0, 0.0, 0.0, 3.0, 4.0, 5.0) and seen[6] == (0.0, 1.0, 1.0, 18.0, 19.0, 20.0)
    assert table[4:8] == [3.0, 4.0, 5.0, 1.0]

    four = [0.5] * 32
    table, channels = c.color3dlut_transform(four, (2, 2, 2), 4, None, False, lambda *v: v)
    assert (len(table), channels) == (32, 4)
    result = c.color3dlut_transform(table=four, size=(2, 2, 2), channels_in=4, channels_out=3,
                                    with_normals=False, callback=lambda *v: v[:3])
    assert type(result) is tuple and result[1] == 3 and result[0] == [0.5] * 24


def test_transform_shorter_results_and_refusals():
    table, channels = c.color3dlut_transform([0.0] * 24, (2, 2, 2), 3, None, False, lambda *v: [1.0])
    expected = [0.0] * 24
    for k in range(8):
        expected[3 * k:3 * k + 3] = [1.0]
    assert (table, channels) == (expected, 3)
    raises(ValueError, CHANNELS, c.color3dlut_transform, [0.0] * 16, (2, 2, 2), 2, None, False, print)
    raises(ValueError, CHANNELS, c.color3dlut_transform, [0.0] * 24, (2, 2, 2), 3, 5, False, print)
    raises(ValueError, SIZE_RANGE, c.color3dlut_transform, [0.0] * 24, (2, 2, 1), 3, None, False, print)
    raises(ValueError, None, c.color3dlut_transform, [0.0] * 23, (2, 2, 2), 3, None, False, print)
    err = raises(KeyError, None, c.color3dlut_transform, [0.0] * 24, (2, 2, 2), 3, None, False, lambda *v: {}[v])
    assert err.args == ((0.0, 0.0, 0.0),)


def test_repr():
    assert c.color3dlut_repr("list", (2, 3, 4), 3, None) == "<Color3DLUT from list size=2x3x4 channels=3>"
    assert (c.color3dlut_repr(table_type="array", size=(33, 33, 33), channels=4, target_mode="RGB")
            == "<Color3DLUT from array size=33x33x33 channels=4 target_mode=RGB>")
