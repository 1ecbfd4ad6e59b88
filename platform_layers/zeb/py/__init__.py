"""zeb.py: the evaluation core, one extension module per subsystem."""
