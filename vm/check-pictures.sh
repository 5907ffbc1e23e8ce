#!/usr/bin/env bash
# Opens the VM pictures page in headless Chromium and checks that every image on it loaded.
#   vm/check-pictures.sh [PAGE]          (default build/vm/index.html)
# Exit 0 when every image loaded, 1 when one did not or the page did not report, 77 (skipped) when
# Chromium is not installed. MIN_IMAGES (default 1) is the fewest images the page must show.
set -uo pipefail
page=${1:-build/vm/index.html}
min=${MIN_IMAGES:-1}
[ -f "$page" ] || { echo "check-pictures: no page $page (make vm-pictures writes it)" >&2; exit 1; }
browser=""
for b in chromium chromium-browser; do
  command -v "$b" >/dev/null 2>&1 && { browser=$b; break; }
done
if [ -z "$browser" ]; then
  echo "check-pictures: skipped, Chromium is not installed (Debian package chromium)" >&2
  exit 77
fi
url="file://$(cd "$(dirname "$page")" && pwd)/$(basename "$page")"
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
# --no-sandbox: the check may run as root on a build machine. The virtual time budget lets the
# page's load handler run before the DOM is dumped.
dom=$(timeout 120 "$browser" --headless --no-sandbox --disable-gpu --user-data-dir="$profile" \
  --allow-file-access-from-files --virtual-time-budget=10000 --dump-dom "$url" 2>/dev/null)
line=$(printf '%s\n' "$dom" | grep -o '<p id="image-check"[^>]*>[^<]*' | head -n1)
if [ -z "$line" ] || ! printf '%s' "$line" | grep -q 'data-state="done"'; then
  echo "check-pictures: the page did not report on its images ($url)" >&2
  exit 1
fi
images=$(printf '%s' "$line" | sed -n 's/.*data-images="\([0-9]*\)".*/\1/p')
broken=$(printf '%s' "$line" | sed -n 's/.*data-broken="\([0-9]*\)".*/\1/p')
echo "check-pictures: ${line##*>}"
[ "${broken:-1}" -eq 0 ] || exit 1
[ "${images:-0}" -ge "$min" ] || { echo "check-pictures: fewer than $min images on the page" >&2; exit 1; }
exit 0
