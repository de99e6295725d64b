"""Reference dumps: what fontTools reads from the test fonts and the system
fonts, in plain text the C++ tests parse."""


def dump_all(out):
    pass
