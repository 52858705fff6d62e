"""Runs a command with DISPLAY pointing at a private Xvfb and isolated user folders."""

import os
import subprocess
import sys
import tempfile

import desktop

if __name__ == "__main__":
    xvfb = desktop.Xvfb()
    try:
        # The web processes may still write their caches there for a moment after the command
        # ends; what they leave is of no interest.
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
            env = desktop.isolated_env(root, xvfb.display)
            sys.exit(subprocess.run(sys.argv[1:], env=env, timeout=180).returncode)
    finally:
        xvfb.stop()
