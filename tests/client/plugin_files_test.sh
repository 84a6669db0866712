#!/bin/sh
# The monitoring plugin's files beside the program: the engines' definitions
# are valid for the engines (each checked where it is installed), the manual
# page renders without a warning, and an install puts the plugin, the page
# and the definitions where the engines and man look.
#
#   plugin_files_test.sh definitions <source-dir>     (77 when no engine is installed)
#   plugin_files_test.sh manpage <source-dir>         (77 without groff)
#   plugin_files_test.sh install <cmake> <build-dir>
set -eu
what=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

definitions() {
  src=$1
  checked=0
  if command -v icinga2 >/dev/null 2>&1; then
    cat > "$work/icinga2.conf" <<CONF
const PluginDir = "/usr/lib/nagios/plugins"
include <itl>
include <plugins>
include "$src/packaging/icinga2/jex.conf"
object Host "web1" {
  address = "127.0.0.1"
  check_command = "dummy"
}
object Service "mail queue" {
  host_name = "web1"
  check_command = "jex"
  vars.jex_command = "TEST-CountFiles"
  vars.jex_parameters = [ "/var/spool/mqueue", "*", "0", "0", "" ]
  vars.jex_warning = "1000"
  vars.jex_critical = "5000"
}
CONF
    ICINGA2_USER=$(id -un) ICINGA2_GROUP=$(id -gn) \
      icinga2 daemon -C -c "$work/icinga2.conf" -DCacheDir="$work" > "$work/icinga2.log" 2>&1 ||
      { cat "$work/icinga2.log"; fail "icinga2 refuses packaging/icinga2/jex.conf"; }
    grep -q "Instantiated 1 Service" "$work/icinga2.log" || { cat "$work/icinga2.log"; fail "icinga2"; }
    echo "icinga2: packaging/icinga2/jex.conf is valid"
    checked=1
  fi
  nagios=$(command -v nagios4 || command -v nagios || command -v naemon || true)
  if [ -n "$nagios" ]; then
    results="$work/results"
    mkdir "$results"
    chmod 0777 "$work" "$results"  # the engine checks them as its own user
    echo "\$USER1\$=/usr/lib/nagios/plugins" > "$work/resource.cfg"
    cat > "$work/nagios.cfg" <<CONF
cfg_file=$work/objects.cfg
cfg_file=$src/packaging/nagios/jex.cfg
resource_file=$work/resource.cfg
check_result_path=$results
lock_file=$work/nagios.lock
temp_file=$work/nagios.tmp
status_file=$work/status.dat
log_file=$work/nagios.log
illegal_macro_output_chars=\`~\$&|"<>
CONF
    cat > "$work/objects.cfg" <<'CONF'
define timeperiod {
    timeperiod_name always
    alias           always
    monday 00:00-24:00
}
define command {
    command_name    notify-none
    command_line    /bin/true
}
define contact {
    contact_name                   nobody
    host_notifications_enabled     0
    service_notifications_enabled  0
    host_notification_period       always
    service_notification_period    always
    host_notification_options      n
    service_notification_options   n
    host_notification_commands     notify-none
    service_notification_commands  notify-none
}
define host {
    host_name             web1
    address               127.0.0.1
    max_check_attempts    1
    check_period          always
    contacts              nobody
    notification_interval 0
    notification_period   always
}
define service {
    name                  jex-service
    max_check_attempts    1
    check_interval        1
    retry_interval        1
    check_period          always
    contacts              nobody
    notification_interval 0
    notification_period   always
    register              0
}
define service {
    use                   jex-service
    host_name             web1
    service_description   mail queue
    check_command         check_jex!-w 1000 -c 5000 TEST-CountFiles /var/spool/mqueue '*' 0 0 ''
}
define service {
    use                   jex-service
    host_name             web1
    service_description   root file system
    check_command         check_jex_disk!/!80!90
}
CONF
    "$nagios" -v "$work/nagios.cfg" > "$work/nagios.out" 2>&1 ||
      { cat "$work/nagios.out"; fail "$nagios refuses packaging/nagios/jex.cfg"; }
    commands=$(grep -c '^define command' "$src/packaging/nagios/jex.cfg")
    grep -q "Checked $((commands + 1)) commands" "$work/nagios.out" ||
      { cat "$work/nagios.out"; fail "$nagios did not read every command"; }
    echo "$nagios: packaging/nagios/jex.cfg is valid ($commands commands)"
    checked=1
  fi
  [ "$checked" = 1 ] || { echo "neither icinga2 nor nagios installed: skipped"; exit 77; }
}

manpage() {
  command -v groff >/dev/null 2>&1 || { echo "groff not found: skipped"; exit 77; }
  warnings=$(groff -man -ww -z "$1/packaging/man/check_jex.1" 2>&1) || fail "groff failed"
  [ -z "$warnings" ] || fail "check_jex.1: $warnings"
}

install() {
  DESTDIR="$work/tree" "$1" --install "$2" --prefix /usr > "$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install"; }
  for file in usr/lib/nagios/plugins/check_jex:755 \
              usr/share/icinga2/include/plugins-contrib.d/jex.conf:644 \
              etc/nagios-plugins/config/jex.cfg:644 \
              usr/share/man/man1/check_jex.1.gz:644; do
    path=${file%:*}
    [ -e "$work/tree/$path" ] || fail "$path is not installed"
    mode=$(stat -c %a "$work/tree/$path")
    [ "$mode" = "${file#*:}" ] || fail "$path has mode $mode"
  done
  "$work/tree/usr/lib/nagios/plugins/check_jex" -V | grep -q '^check_jex ' || fail "check_jex -V"
}

case $what in
  definitions) definitions "$2" ;;
  manpage) manpage "$2" ;;
  install) install "$2" "$3" ;;
  *) fail "unknown part $what" ;;
esac
