#!/usr/bin/env bash
# Renders the printed-text images of the recognition benchmark into bench/ocr/images/.
# Needs pango-view (pango1.0-tools) and the fonts fonts-dejavu-core and fonts-wqy-zenhei.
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
