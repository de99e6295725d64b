"""The bridge from the core's logging facade to Python's logging module.

The probe module installs the same bridge as the product module and logs
through the facade (levels: 1 error, 2 warn, 3 info, 4 debug, 5 trace)."""
import logging
import threading

import pytest

import _mavrel_bindings_probe as probe

ERROR, WARN, INFO, DEBUG, TRACE = 1, 2, 3, 4, 5


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(level=logging.NOTSET)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def capture():
    made = []

    def attach(name, level=logging.DEBUG):
        logger = logging.getLogger(name)
        logger.setLevel(level)
        logger.propagate = False
        handler = Collect()
        logger.addHandler(handler)
        made.append((logger, handler))
        return handler

    yield attach
    for logger, handler in made:
        logger.removeHandler(handler)


def test_debug_record_reaches_the_logger_named_after_the_target(capture):
    h = capture("probe.bridge.first")
    probe.log("probe::bridge::first", DEBUG, "hello 100% %s")
    assert len(h.records) == 1
    r = h.records[0]
    assert r.name == "probe.bridge.first"
    assert r.levelno == logging.DEBUG
    assert r.getMessage() == "hello 100% %s"
    assert r.pathname == "probe::bridge::first"


def test_levels_map_and_trace_never_arrives(capture):
    h = capture("probe.levels", level=1)
    for level in (ERROR, WARN, INFO, DEBUG, TRACE):
        probe.log("probe::levels", level, f"level {level}")
    assert [r.levelno for r in h.records] == [40, 30, 20, 10]


def test_levels_are_read_when_a_target_first_logs(capture):
    h = capture("probe.cached", level=logging.INFO)
    probe.log("probe::cached", DEBUG, "dropped")
    probe.log("probe::cached", INFO, "kept")
    logging.getLogger("probe.cached").setLevel(logging.DEBUG)
    probe.log("probe::cached", DEBUG, "still dropped")
    assert [r.getMessage() for r in h.records] == ["kept"]


@pytest.mark.parametrize("where", ["released", "thread"])
def test_records_from_code_without_the_lock(capture, where):
    h = capture(f"probe.where.{where}")
    probe.log(f"probe::where::{where}", INFO, "from " + where, where=where)
    assert [r.getMessage() for r in h.records] == ["from " + where]
    if where == "thread":
        assert h.records[0].thread != threading.get_ident()


def test_records_from_pool_workers(capture):
    h = capture("probe.pool")
    probe.log("probe::pool", DEBUG, "row", where="pool", count=64)
    assert sorted(r.getMessage() for r in h.records) == sorted(f"row {i}" for i in range(64))


def test_logging_keeps_an_exception_being_raised(capture):
    h = capture("probe.during")
    probe.log("probe::during", DEBUG, "one")

    class Boom(Exception):
        pass

    # A record logged while the caller has an exception set must leave it alone.
    with pytest.raises(ValueError):
        try:
            raise ValueError("outer")
        finally:
            probe.log("probe::during", DEBUG, "two")
    assert [r.getMessage() for r in h.records] == ["one", "two"]


def test_second_installation_keeps_the_bridge(capture):
    h = capture("probe.again")
    probe.install_logging()
    probe.log("probe::again", WARN, "once")
    assert len(h.records) == 1
