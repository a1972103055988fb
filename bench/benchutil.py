"""What the network benchmarks share: quollnet readied for a run."""

import os
import shutil
import sys

INTEGRATION = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "integration")
if INTEGRATION not in sys.path:
    sys.path.insert(0, INTEGRATION)
import quollnet  # noqa: E402


def start(name, quoll, needs=()):
    """Readies quollnet to run the QUOLL program at quoll in namespaces of
    its own (stale ones removed, clean-up on exit and on signals). Returns
    None, or 77 once it has printed why benchmark name cannot run here: not
    root, or a program of needs missing."""
    reason = quollnet.require_root()
    for prog in needs:
        if not shutil.which(prog):
            reason = reason or "needs %s" % prog
    if reason:
        print("%s: %s" % (name, reason))
        return 77
    quollnet.QUOLL_PROGRAM = os.path.abspath(quoll)
    quollnet._load_libc()
    quollnet.install_handlers()
    quollnet.remove_stale_namespaces()
    return None


def run(main):
    """Exits with main()'s code, every clean-up run first (also when main
    raises)."""
    try:
        sys.exit(main())
    finally:
        quollnet.run_all_cleanups()
