"""``python -m vistrel demo``: build the phantom and run every module function on it."""

import sys

from vistrel.demo import main

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
