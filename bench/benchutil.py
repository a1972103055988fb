"""What the network benchmarks share: quollnet readied for a run."""

import os
import shutil
import sys
import tempfile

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


def ftp_area(prefix, mib):
    """A folder an anonymous FTP server serves: pub/big.bin of mib MiB of
    random bytes, a world-writable incoming/, and upload.bin, a copy of
    big.bin to send. Removed at exit. Returns (area, big, upload)."""
    area = tempfile.mkdtemp(prefix=prefix)
    quollnet.register_cleanup(shutil.rmtree, area, True)
    os.chmod(area, 0o755)
    for d in ("pub", "incoming"):
        os.makedirs(os.path.join(area, d))
    os.chmod(os.path.join(area, "incoming"), 0o777)
    big = os.path.join(area, "pub", "big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(mib << 20))
    os.chmod(big, 0o644)
    upload = os.path.join(area, "upload.bin")
    shutil.copy(big, upload)
    return area, big, upload


def run(main):
    """Exits with main()'s code, every clean-up run first (also when main
    raises)."""
    try:
        sys.exit(main())
    finally:
        quollnet.run_all_cleanups()
