#!/usr/bin/env bash
# Makes the committed head fixtures of the content-signature tests: the first
# bytes of small files written by real tools, one file per extension, plus the
# first bytes of two executables (ELF and PE) that must fail under every name.
#
# Needs (installed by hand, not by scripts/setup.sh; CI uses the committed files):
#   apt-get install -y --no-install-recommends ffmpeg imagemagick \
#       libreoffice-core libreoffice-writer libreoffice-calc libreoffice-impress binutils
#
# Usage: scripts/make_head_fixtures.sh [output dir]  (default tests/common/fixtures)
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$here/tests/common/fixtures}"
keep=512                                   # bytes kept of each file
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir -p "$out/heads" "$out/exe"
im=convert-im6.q16                         # ImageMagick 6 as Debian ships it

head_of() {                                # head_of SRC EXT
  head -c "$keep" "$1" > "$out/heads/sample.$2"
}

# ---- ffmpeg: video, audio and container formats -------------------------------
ff() { ffmpeg -hide_banner -loglevel error -y -bitexact "$@"; }
video=(-f lavfi -i testsrc=size=64x48:rate=25:duration=1)
audio=(-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1)

ff "${video[@]}" -c:v mpeg1video -f mpeg "$work/a.mpg";                       head_of "$work/a.mpg" mpg
ff "${video[@]}" -c:v mpeg2video -f mpegts "$work/a.ts";                      head_of "$work/a.ts" ts
ff "${video[@]}" -c:v mpeg4 "$work/a.mkv";                                    head_of "$work/a.mkv" mkv
ff "${video[@]}" -c:v flv1 "$work/a.flv";                                     head_of "$work/a.flv" flv
ff "${video[@]}" -s 720x576 -r 25 -c:v mpeg2video -f mxf "$work/a.mxf";       head_of "$work/a.mxf" mxf
ff "${video[@]}" -s 720x576 -r 25 -c:v mpeg2video -f gxf "$work/a.gxf";       head_of "$work/a.gxf" gxf
ff "${video[@]}" -c:v mpeg4 -f mov "$work/a.mov";                             head_of "$work/a.mov" mov
ff "${video[@]}" -c:v mpeg4 -f mp4 "$work/a.mp4";                             head_of "$work/a.mp4" mp4
ff "${video[@]}" -c:v mpeg4 -f avi "$work/a.avi";                             head_of "$work/a.avi" avi
ff "${audio[@]}" -c:a pcm_s16le "$work/a.wav";                                head_of "$work/a.wav" wav
ff "${audio[@]}" -c:a libmp3lame "$work/a.mp3";                               head_of "$work/a.mp3" mp3
ff "${video[@]}" -c:v wmv2 -f asf "$work/a.wmv";                              head_of "$work/a.wmv" wmv
ff "${video[@]}" -c:v flv1 -f swf "$work/a.swf";                              head_of "$work/a.swf" swf
ff "${video[@]}" -c:v rv10 -f rm "$work/a.rm";                                head_of "$work/a.rm" rm

# ---- ImageMagick: images ----------------------------------------------------------
for ext in jpg png gif bmp tga tif pcx psd; do
  $im -size 32x24 gradient:red-blue "$work/a.$ext"
  head_of "$work/a.$ext" "$ext"
done

# ---- LibreOffice: office documents ------------------------------------------------
cat > "$work/text.fodt" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:body><office:text><text:p>head fixture</text:p></office:text></office:body>
</office:document>
XML
cat > "$work/sheet.fods" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:body><office:spreadsheet><table:table table:name="a"><table:table-row>
  <table:table-cell><text:p>1</text:p></table:table-cell></table:table-row></table:table>
 </office:spreadsheet></office:body>
</office:document>
XML
cat > "$work/slides.fodp" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
  office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation><draw:page draw:name="a"/></office:presentation></office:body>
</office:document>
XML
lo() {                                      # lo FORMAT INPUT
  soffice -env:UserInstallation="file://$work/profile" --headless --convert-to "$1" \
    --outdir "$work" "$2" > /dev/null 2>&1
}
for ext in doc docx rtf pdf; do lo "$ext" "$work/text.fodt"; head_of "$work/text.$ext" "$ext"; done
for ext in xls xlsx; do lo "$ext" "$work/sheet.fods"; head_of "$work/sheet.$ext" "$ext"; done
for ext in ppt pptx; do lo "$ext" "$work/slides.fodp"; head_of "$work/slides.$ext" "$ext"; done

# ---- Executables --------------------------------------------------------------------
head -c "$keep" /bin/ls > "$out/exe/ls.head"
objcopy -O pei-x86-64 /bin/true "$work/true.exe"
head -c "$keep" "$work/true.exe" > "$out/exe/pe.head"

ls -l "$out/heads" "$out/exe"
