#!/usr/bin/env bash
# Renders the printed-text images of the recognition benchmark into bench/ocr/images/: each one
# in colour (RGB PNG, as rendered) and as 8-bit grey PNG and JPEG copies (`-grey`).
# Needs pango-view (pango1.0-tools), the fonts fonts-dejavu-core and fonts-wqy-zenhei, and a C
# compiler with the libpng and libjpeg headers the build uses.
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

# The grey copies: the PNG library's own grey conversion of the rendered pixels, written as an
# 8-bit grey PNG and a grey JPEG (quality 90).
tool=$(mktemp -d)
trap 'rm -rf "$tool"' EXIT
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
