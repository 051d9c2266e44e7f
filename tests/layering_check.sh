#!/usr/bin/env bash
# The core (everything under src/ but the shell and the resources, and the program's main) never
# includes a Qt Widgets or Qt Gui header, the protocol folder includes no Qt at all, and the
# service folder nothing of the hub's.
set -u
root="$1"
status=0
widgets='#include <(Q(Application|Widget|MainWindow|Dialog|MessageBox|SystemTrayIcon|Menu|MenuBar|Label|Icon|Pixmap|Painter|Image|Svg[A-Za-z]*|Gui[A-Za-z]*|Window)|Qt(Widgets|Gui|Svg)/)'
hits=$(grep -rnE "$widgets" "$root/src" --include='*.h' --include='*.cpp' \
  | grep -vE "^$root/src/(shell|resources)/" | grep -v "^$root/src/main.cpp:")
if [ -n "$hits" ]; then
  echo "widget or gui headers in the core:"
  echo "$hits"
  status=1
fi
qt=$(grep -rnE '#include <Q|#include <Qt' "$root/src/protocol")
if [ -n "$qt" ]; then
  echo "Qt headers in the protocol folder:"
  echo "$qt"
  status=1
fi
# The service folder serves the hub from below: it reads what the hub publishes and never the
# controller, so it includes nothing of the hub's folder.
up=$(grep -rnE '#include "hub/' "$root/src/service")
if [ -n "$up" ]; then
  echo "hub headers in the service folder:"
  echo "$up"
  status=1
fi
# The relay is the frame path beneath the controller's policy: it reaches the policy only through
# relay::RelayPolicy, and includes nothing of the hub's or the window's folders.
up=$(grep -rnE '#include "(hub|shell|redundancy)/' "$root/src/relay")
if [ -n "$up" ]; then
  echo "hub, window or pair headers in the relay folder:"
  echo "$up"
  status=1
fi
[ "$status" -eq 0 ] && echo "layering: core and protocol are free of widget and Qt headers, service of hub headers, relay of hub, window and pair headers"
exit "$status"
