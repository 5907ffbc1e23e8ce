#!/usr/bin/env python3
"""Writes OUT/index.html for the VM scenarios run into OUT (default build/vm): one section per
scenario with the PNGs it kept and the last lines of its serial log, for a person to open in a
browser. The page checks its own images once loaded: the element #image-check gets data-images
(how many) and data-broken (how many did not load); vm/check-pictures.sh reads them in headless
Chromium.

    python3 vm/pictures.py [OUT] [--lines N]
"""
import argparse
import html
import os
import re
import sys

# Terminal control sequences of the firmware's serial console (cursor moves, colours) and other
# control characters: the log is shown as plain text.
ESCAPES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][0-9A-Za-z]|\x1b[=>c]")
CONTROLS = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


def log_tail(path, lines):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", errors="replace")
    text = CONTROLS.sub("", ESCAPES.sub("", text.replace("\r\n", "\n").replace("\r", "\n")))
    kept = [line.rstrip() for line in text.split("\n") if line.strip()]
    return kept[-lines:]


def scenario_result(directory):
    """The runner's verdict (vm/run-scenarios.sh leaves it in OUT/<name>.result), else nothing."""
    path = directory.rstrip("/") + ".result"
    if os.path.isfile(path):
        with open(path, errors="replace") as f:
            return f.read().strip()
    return ""


def section(out, name, lines):
    directory = os.path.join(out, name)
    pictures = sorted(f for f in os.listdir(directory) if f.lower().endswith(".png"))
    parts = ['<section id="%s">' % html.escape(name, quote=True), "<h2>%s</h2>" % html.escape(name)]
    result = scenario_result(directory)
    if result:
        parts.append('<pre class="result">%s</pre>' % html.escape(result))
    for picture in pictures:
        src = "%s/%s" % (name, picture)
        parts.append('<figure><img src="%s" alt="%s"><figcaption>%s</figcaption></figure>'
                     % (html.escape(src, quote=True), html.escape(picture, quote=True), html.escape(picture)))
    if not pictures:
        parts.append('<p class="none">no pictures kept</p>')
    log = os.path.join(directory, "serial.log")
    if os.path.isfile(log):
        tail = log_tail(log, lines)
        parts.append("<h3>serial.log, last %d lines</h3>" % len(tail))
        parts.append("<pre>%s</pre>" % html.escape("\n".join(tail)))
    parts.append("</section>")
    return "\n".join(parts)


PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>VM scenarios</title>
<style>
body {{ font-family: sans-serif; margin: 1em 2em; }}
figure {{ display: inline-block; margin: 0.5em; }}
img {{ max-width: 640px; border: 1px solid #888; }}
pre {{ background: #f4f4f4; padding: 0.5em; overflow-x: auto; font-size: 85%; }}
</style>
</head>
<body>
<h1>VM scenarios</h1>
<p id="image-check" data-state="pending">checking the images</p>
<nav>{nav}</nav>
{sections}
<script>
window.addEventListener("load", function () {{
  var images = Array.prototype.slice.call(document.images);
  var broken = images.filter(function (i) {{ return !i.complete || i.naturalWidth === 0; }});
  var check = document.getElementById("image-check");
  check.dataset.images = images.length;
  check.dataset.broken = broken.length;
  check.dataset.state = "done";
  check.textContent = images.length + " images, " + broken.length + " did not load" +
    (broken.length ? ": " + broken.map(function (i) {{ return i.getAttribute("src"); }}).join(", ") : "");
}});
</script>
</body>
</html>
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out", nargs="?", default="build/vm")
    ap.add_argument("--lines", type=int, default=30)
    a = ap.parse_args()
    if not os.path.isdir(a.out):
        sys.exit("pictures: no directory %s (run the VM scenarios first)" % a.out)
    names = sorted(n for n in os.listdir(a.out)
                   if os.path.isdir(os.path.join(a.out, n)) and
                   (os.path.isfile(os.path.join(a.out, n, "serial.log")) or
                    any(f.lower().endswith(".png") for f in os.listdir(os.path.join(a.out, n)))))
    nav = " | ".join('<a href="#%s">%s</a>' % (html.escape(n, quote=True), html.escape(n)) for n in names)
    page = PAGE.format(nav=nav, sections="\n".join(section(a.out, n, a.lines) for n in names))
    target = os.path.join(a.out, "index.html")
    with open(target, "w") as f:
        f.write(page)
    pictures = sum(1 for n in names for f in os.listdir(os.path.join(a.out, n)) if f.lower().endswith(".png"))
    print("pictures: %s (%d scenarios, %d pictures)" % (target, len(names), pictures))


if __name__ == "__main__":
    main()
