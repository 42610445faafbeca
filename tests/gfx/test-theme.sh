#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Writes the graphics tests' theme into DIR: solid colours at fixed places on
# an 800x600 screen, so that screenshots can be checked pixel by pixel.
#   desktop #204060; boot menu at (100,100) 600x300, items 40 high every 50
#   pixels, titles white, the selected item's box solid red (sel_c.png), icon
#   of class "blue" a blue square at the item's left; the countdown label in
#   yellow at (100,450); the progress bar at (100,500) 600x20, white border;
#   a circular progress of 16 grey ticks (c8c8c8) in (720,430) 64x64.
#   test-theme.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir/icons"
cat >"$dir/theme.txt" <<'THEME'
# A title of one space: nothing to see.
title-text: " "
desktop-color: "#204060"
+ boot_menu {
  left = 100  top = 100  width = 600  height = 300
  item_font = "DejaVu Sans Book 16"
  item_color = "#ffffff"
  item_height = 40  item_padding = 0  item_spacing = 10
  icon_width = 32  icon_height = 32  item_icon_space = 8
  selected_item_pixmap_style = "sel_*.png"
}
+ label {
  id = "__timeout__"
  left = 100  top = 450  width = 600  height = 30
  font = "DejaVu Sans Book 16"  color = "#ffff00"
  text = "Starting in %d seconds"
}
+ progress_bar {
  id = "__timeout__"
  left = 100  top = 500  width = 600  height = 20
  fg_color = "#00ff00"  bg_color = "#000000"  border_color = "#ffffff"  text = ""
}
+ circular_progress {
  id = "__timeout__"
  left = 720  top = 430  width = 64  height = 64
  num_ticks = 16  start_angle = -90deg  ticks_disappear = true
}
THEME
python=/usr/bin/python3
"$python" -c 'import PIL' 2>/dev/null || python=python3
"$python" - "$dir" <<'PY'
import sys
from PIL import Image
d = sys.argv[1]
Image.new("RGB", (4, 4), (255, 0, 0)).save(d + "/sel_c.png")
Image.new("RGB", (32, 32), (0, 0, 255)).save(d + "/icons/blue.png")
PY
