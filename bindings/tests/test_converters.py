"""The shared converters: image arguments, number-or-name values, int-or-name values."""
import pytest

import _mavrel_bindings_probe as probe


class Wrapper:
    def __init__(self, im):
        self.im = im


class RaisingWrapper:
    @property
    def im(self):
        raise ValueError("no image here")


def test_image_argument_through_the_designated_attribute():
    cell = probe.Cell("record")
    assert probe.extract_attribute(Wrapper(cell)) == ("image", "record")
    # The image itself has no designated attribute.
    assert probe.extract_attribute(cell) == ("not an image",)
    assert probe.extract_attribute(RaisingWrapper()) == ("not an image",)
    assert probe.extract_attribute(Wrapper(None)) == ("not an image",)
    assert probe.extract_attribute(Wrapper(3)) == ("not an image",)
    assert probe.extract_attribute(object()) == ("not an image",)


def test_image_argument_direct():
    cell = probe.Cell("r")
    assert probe.extract(cell) == ("image", "r")
    assert probe.extract(Wrapper(cell)) == ("not an image",)
    assert cell.borrow_state == 0


def test_busy_image_and_borrow_given_back():
    cell = probe.Cell("r")
    assert cell.hold_exclusive(probe.extract) == ("busy",)
    assert cell.hold_exclusive(lambda c: probe.extract_attribute(Wrapper(c))) == ("busy",)
    # A shared borrow does not make it busy; the converter's own borrow is gone afterwards.
    assert cell.hold_shared(lambda c: (probe.extract(c), c.borrow_state)) == (("image", "r"), 1)
    assert cell.borrow_state == 0


def test_copy_is_independent():
    cell = probe.Cell("before")
    kind, record = probe.extract(cell)
    cell.write("after")
    assert record == "before"


class Idx:
    def __index__(self):
        return 9


@pytest.mark.parametrize("value,expected", [
    ("red", ("text", "red")),
    (True, ("int", 1)),
    (-5, ("int", -5)),
    (Idx(), ("int", 9)),
    ((255, 0, 0), ("ints", [255, 0, 0])),
    ([], ("ints", [])),
    (b"ab", ("ints", [97, 98])),
    ((1.5, 2), ("unrecognised",)),
    (2.5, ("unrecognised",)),
    (2**70, ("unrecognised",)),
    ([1, 2**64], ("unrecognised",)),
    ({"a": 1}, ("unrecognised",)),
    ("\udc80", ("unrecognised",)),
])
def test_optional_number_arg(value, expected):
    assert probe.optional_number(value) == expected


def test_optional_number_arg_absent():
    assert probe.optional_number() == ("absent",)
    assert probe.optional_number(None) == ("absent",)


def test_optional_number_arg_never_raises_on_broken_sequences():
    class Broken:
        def __len__(self):
            raise RuntimeError("no length")

        def __getitem__(self, i):
            if i < 2:
                return i
            raise IndexError

    assert probe.optional_number(Broken()) == ("ints", [0, 1])

    class Failing(Broken):
        def __getitem__(self, i):
            raise KeyError("boom")

    assert probe.optional_number(Failing()) == ("unrecognised",)


@pytest.mark.parametrize("value,expected", [
    (3, ("int", 3)),
    (False, ("int", 0)),
    ("ROTATE_90", ("text", "ROTATE_90")),
    (2.0, ("other", "float")),
    (None, ("other", "NoneType")),
    (2**70, ("other", "int")),
    ([1], ("other", "list")),
])
def test_optional_int_or_str_arg(value, expected):
    assert probe.optional_int_or_str(value) == expected


def test_optional_int_or_str_arg_passes_on_a_failing_type_name():
    class Meta(type):
        @property
        def __name__(cls):
            raise LookupError("nameless")

    class Odd(metaclass=Meta):
        pass

    with pytest.raises(LookupError):
        probe.optional_int_or_str(Odd())
