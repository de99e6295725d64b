"""Binding classes: heap-type properties, the borrow flag, thread-bound
instances, the interpreter-lock release and capsules."""
import ctypes
import gc
import sys
import threading
import time
import weakref

import pytest

import _mavrel_bindings_probe as probe


def test_heap_type_names_and_docs():
    assert probe.Cell.__module__ == "builtins"
    assert probe.Cell.__name__ == probe.Cell.__qualname__ == "Cell"
    assert probe.Cell.__text_signature__ == '(record="x")'
    assert probe.Cell.__doc__ == "A record behind a borrow flag."
    assert probe.Sealed.__doc__ is None
    assert probe.Cell.read.__text_signature__ == "($self)"
    assert probe.Cell.write.__text_signature__ == "($self, value)"


@pytest.mark.parametrize("cls", [probe.Cell, probe.Sealed, probe.Bound])
def test_classes_are_final_without_dict_or_weakrefs(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    obj = probe.make_sealed() if cls is probe.Sealed else cls()
    with pytest.raises(AttributeError):
        obj.__dict__
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


def test_class_without_constructor():
    with pytest.raises(TypeError) as info:
        probe.Sealed()
    assert str(info.value) == "cannot create 'builtins.Sealed' instances"
    assert type(probe.make_sealed()) is probe.Sealed


def test_payload_destroyed_with_the_object():
    gc.collect()
    before = probe.destroyed_count()
    cell = probe.Cell("gone")
    del cell
    assert probe.destroyed_count() == before + 1


def test_shared_and_exclusive_borrows():
    cell = probe.Cell("v")
    assert cell.hold_shared(lambda c: c.read()) == "v"
    assert cell.hold_shared(lambda c: c.hold_shared(lambda d: d.borrow_state)) == 2
    with pytest.raises(RuntimeError) as info:
        cell.hold_exclusive(lambda c: c.read())
    assert str(info.value) == "Already mutably borrowed"
    with pytest.raises(RuntimeError) as info:
        cell.hold_shared(lambda c: c.write("w"))
    assert str(info.value) == "Already borrowed"
    with pytest.raises(RuntimeError) as info:
        cell.hold_exclusive(repr)
    assert str(info.value) == "Already borrowed"
    assert cell.borrow_state == 0
    assert cell.read() == "v"


def test_borrow_given_back_on_failure():
    cell = probe.Cell("v")

    def fail(c):
        raise KeyError("inside")

    for hold in (cell.hold_shared, cell.hold_exclusive):
        with pytest.raises(KeyError):
            hold(fail)
        assert cell.borrow_state == 0
    with pytest.raises(TypeError) as info:
        cell.write(5)
    assert info.value.__notes__ == ["while processing 'value'"]
    assert cell.borrow_state == 0
    cell.write("w")
    assert repr(cell) == "<Cell w>"


def run_in_thread(fn):
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    return out


def test_thread_bound_instance_refuses_other_threads():
    bound = probe.Bound()
    assert bound.ping() == "pong"
    out = run_in_thread(bound.ping)
    assert isinstance(out["error"], RuntimeError)
    assert str(out["error"]) == "_core::PyProbeBound is unsendable, but sent to another thread"
    assert bound.ping() == "pong"


def test_thread_bound_instance_dropped_on_another_thread(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(u.exc_value))
    holder = [probe.Bound()]
    gc.collect()
    before = probe.destroyed_count()
    run_in_thread(lambda: holder.pop() and None)  # the last reference goes away on that thread
    assert len(reports) == 1
    assert type(reports[0]) is RuntimeError
    assert str(reports[0]) == "_core::PyProbeBound is unsendable, but is being dropped on another thread"
    assert probe.destroyed_count() == before  # the payload was left alone

    probe.Bound()  # dropped on its own thread: destroyed, nothing reported
    assert probe.destroyed_count() == before + 1
    assert len(reports) == 1


def test_interpreter_lock_is_released():
    threads = [threading.Thread(target=probe.sleep_without_gil, args=(0.4,)) for _ in range(3)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert time.monotonic() - start < 1.0


def test_token_capsule():
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    capsule = probe.token_capsule()
    assert type(capsule).__name__ == "PyCapsule"
    assert get_name(capsule) == b"KVX Imaging"
    block = get_pointer(capsule, b"KVX Imaging")
    assert ctypes.c_ubyte.from_address(block).value == 0
    del capsule
    gc.collect()
