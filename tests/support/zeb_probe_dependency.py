"""Imported by the frame probe module's body; counts how often that body runs."""
LOADS = [0]


def loaded():
    LOADS[0] += 1
    return LOADS[0]
