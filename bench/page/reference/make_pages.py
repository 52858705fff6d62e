"""Writes the pages of the benchmark's program: ours as built, and the reference page beside it.

usage: /usr/bin/python3 make_pages.py <ours' build output> <reference template> <reference script>
                                      <output folder>
The reference's script goes inline, so the program's asset table still holds one script file.
"""

import os
import shutil
import sys


def main():
    ours, template, script, out = sys.argv[1:5]
    shutil.rmtree(out, ignore_errors=True)
    shutil.copytree(ours, out)
    with open(script) as f:
        code = f.read()
    # The script ends at the first closing tag, wherever it stands.
    code = code.replace("</script", "<\\/script")
    with open(template) as f:
        page = f.read().replace("/*SCRIPT*/", code)
    os.makedirs(os.path.join(out, "bench"), exist_ok=True)
    with open(os.path.join(out, "bench", "reference.html"), "w") as f:
        f.write(page)


if __name__ == "__main__":
    main()
