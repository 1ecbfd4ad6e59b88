"""Imported by the frame probe module's body; counts how often that body runs."""
LOADS = [0]


def loaded():
    LOADS[0] += 1
    return LOADS[0]


def ready():
    """The body's last statement; a test replaces this module to make it fail."""
    return True


def _raise_value_error(message):
    raise ValueError(message)
