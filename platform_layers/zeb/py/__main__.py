"""``python -m zeb.py``: run the launcher as the program."""
import sys

from zeb.py._host import main

sys.exit(main())
