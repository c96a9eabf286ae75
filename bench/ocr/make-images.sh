#!/usr/bin/env bash
# Renders the printed-text images of the recognition benchmark into bench/ocr/images/: each one
# in colour (RGB PNG, as rendered) and as 8-bit grey PNG and JPEG copies (`-grey`). Blocks of
# text, small text, and pages of separate blocks placed as a window places them.
# Needs pango-view (pango1.0-tools), the fonts fonts-dejavu-core and fonts-wqy-zenhei, and a C
# compiler with the libpng and libjpeg headers the build uses (place.c beside this script).
# The images are committed; run this only to change them.
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p images
render() {  # name font size width text
  pango-view --no-display --dpi=96 --margin=24 --background=white --foreground='#202020' \
    --font="$2 $3" --width="$4" --wrap=word-char --output="images/$1.png" --text="$5"
}
render en-line 'DejaVu Sans' 16 640 'Settings saved at 10:42 on Monday, 14 December'
render en-paragraph 'DejaVu Sans' 12 520 'The installer copies the application into the
Applications folder, replaces a running copy safely
and reports the outcome. If another installer is
already running, it waits and shows a status text.
Press Retry to try again or Cancel to stop.'
render en-dialog 'DejaVu Serif' 13 420 'Recent documents
Quarterly report 2026.pdf
Meeting notes - design review
Budget draft (version 3).xlsx'
render zh-line 'WenQuanYi Zen Hei' 18 640 '屏幕文字识别测试'
render zh-paragraph 'WenQuanYi Zen Hei' 14 420 '安装程序会把应用复制到应用程序文件夹，
安全地替换正在运行的副本，并报告结果。
如果另一个安装程序正在运行，
它会等待并显示状态文字。'
render mixed 'WenQuanYi Zen Hei' 14 520 '文件已保存 Saved 2026-12-13
共享到 Vumo 的三个项目
Open the link to continue 继续'

# Small text, as a screen shows it: lines of 11 to 14 pixels.
render en-small 'DejaVu Sans' 8.25 520 'Last synced 2 minutes ago from the laptop
3 items selected, 12.4 MB free on this volume
Updates are installed automatically at night'
render en-three-lines 'DejaVu Sans' 10.5 640 'Downloads folder is almost full
Move finished files to the archive
or remove the ones you no longer need'
render zh-small 'WenQuanYi Zen Hei' 9 420 '上次同步于两分钟前
已选择三个项目，剩余空间不足'

tool=$(mktemp -d)
trap 'rm -rf "$tool"' EXIT

# Pages of separate blocks, as a window lays them out: pieces rendered alone, then placed on a
# white page.
cc -O2 -o "$tool/place" place.c -lpng
piece() {  # name font size text
  pango-view --no-display --dpi=96 --margin=0 --background=white --foreground='#202020' \
    --font="$2 $3" --output="$tool/$1.png" --text="$4"
}
# A settings pane: a title, labels with their values far to their right, a note, and two
# buttons at the bottom right.
piece title 'DejaVu Sans Bold' 12 'Storage'
piece labels 'DejaVu Sans' 9.75 'Library location
Keep downloads for
Cache size'
piece values 'DejaVu Sans' 9.75 '~/Documents/Vumo
30 days
1.2 GB'
piece note 'DejaVu Sans' 8.25 'Files older than the limit move to the bin.'
piece cancel 'DejaVu Sans' 9.75 'Cancel'
piece apply 'DejaVu Sans' 9.75 'Apply'
"$tool/place" images/en-settings.png 900 320 "$tool/title.png" 32 24 "$tool/labels.png" 32 80 \
  "$tool/values.png" 560 80 "$tool/note.png" 32 210 "$tool/cancel.png" 660 270 \
  "$tool/apply.png" 790 270
# Two columns under a heading, and a caption under the right one.
piece heading 'DejaVu Serif' 13.5 'Release notes'
piece left 'DejaVu Serif' 10.5 'The installer now keeps
the previous copy until the
new one has started, and
restores it when it fails.'
piece right 'DejaVu Serif' 10.5 'Shared items arrive in
the order they were sent,
with their names kept
as the sender wrote them.'
piece caption 'DejaVu Sans' 8.25 'Version 4.2, December 2026'
"$tool/place" images/en-columns.png 900 300 "$tool/heading.png" 40 20 "$tool/left.png" 40 80 \
  "$tool/right.png" 480 80 "$tool/caption.png" 480 250
# A Chinese menu bar and sidebar with an English status line.
piece menu 'WenQuanYi Zen Hei' 10.5 '文件    编辑    视图    帮助'
piece sidebar 'WenQuanYi Zen Hei' 10.5 '最近使用
共享项目
下载'
piece status 'DejaVu Sans' 8.25 '3 items, 2 shared'
"$tool/place" images/mixed-window.png 720 300 "$tool/menu.png" 24 16 "$tool/sidebar.png" 24 80 \
  "$tool/status.png" 520 270

# The grey copies: the PNG library's own grey conversion of the rendered pixels, written as an
# 8-bit grey PNG and a grey JPEG (quality 90).
cc -O2 -x c -o "$tool/grey" - -lpng -ljpeg <<'EOF'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <png.h>

int main(int argc, char** argv) {
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (argc != 4 || !png_image_begin_read_from_file(&image, argv[1])) return 1;
  image.format = PNG_FORMAT_GRAY;
  unsigned char* grey = malloc(PNG_IMAGE_SIZE(image));
  const png_color white = {255, 255, 255};
  if (!grey || !png_image_finish_read(&image, &white, grey, 0, NULL)) return 1;
  if (!png_image_write_to_file(&image, argv[2], 0, grey, 0, NULL)) return 1;
  FILE* out = fopen(argv[3], "wb");
  if (!out) return 1;
  struct jpeg_compress_struct info;
  struct jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, out);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = grey + (size_t)info.next_scanline * image.width;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return fclose(out) != 0;
}
EOF
for colour in images/*.png; do
  case "$colour" in *-grey.png) continue ;; esac
  "$tool/grey" "$colour" "${colour%.png}-grey.png" "${colour%.png}-grey.jpg"
done
