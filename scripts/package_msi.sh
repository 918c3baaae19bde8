# The MSI packages under wine, sourced by scripts/package.sh in its wine
# prefix after the ZIP's checks (its functions, wine and simulated scale):
#   - the x64 package with a scale the service would refuse: rolled back;
#   - the x64 package installed silently with SCALES, ALLOWED_SITES and
#     PORT: its files, the configuration written from them, the service
#     running and answering with the simulated weight, the VBScript sample
#     from the 64-bit and the 32-bit script host, and the registry data equal
#     to what regsvr32 writes for the same files;
#   - the upgrade to a package one version higher: the old one gone, the
#     configuration kept byte for byte, service and samples again; the older
#     package then refused;
#   - the uninstall: no file, no key of the class, ProgID, type library or
#     interface in either view, no service, nothing on the port; the
#     configuration kept;
#   - the x86 package (where 32-bit wine runs) with SERVICE=0: installed,
#     no service, the 32-bit sample; removed with REMOVE_CONFIG=1, which
#     takes the configuration too.

step "MSI packages under wine: install, upgrade, downgrade, uninstall"
msi_started=$SECONDS
drive_c=$wine_prefix/drive_c
program_dir="$drive_c/Program Files/RaroreDoziri"
config_dir=$drive_c/ProgramData/RaroreDoziri
msi_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
libid=$(sed -nE '0,/uuid\(/s/.*uuid\(([0-9A-Fa-f-]+)\).*/{\1}/p' src/com/RaroreDoziri.idl)
iid=$(grep -B8 'interface IScale : IDispatch' src/com/RaroreDoziri.idl | sed -nE 's/.*uuid\(([0-9A-Fa-f-]+)\).*/{\1}/p')
com_keys=("CLSID\\$clsid" RaroreDoziri.Scale "TypeLib\\$libid" "Interface\\$iid")

# msiexec_run LOG ARGS...: msiexec, silent, with its verbose log in LOG.
msiexec_run() {
  local log=$1; shift
  timeout 300 "$wine64" msiexec "$@" /qn /l*v "Z:${log//\//\\}" >/dev/null 2>&1
}
msi_of() { echo "Z:${1//\//\\}"; }
# wine_cmd SCRIPT-LINES: runs the lines as one .cmd in one 64-bit cmd: a
# wine process per line would cost more than the lines do. (No "&&" or "||"
# in the lines: wine's cmd tests a stale status there; "if errorlevel" works.)
wine_cmd() {
  printf '%s\n' "@echo off" "$@" | sed 's/$/\r/' >"$scratch/run.cmd"
  timeout 120 "$wine64" cmd /c "$(msi_of "$scratch/run.cmd")" 2>/dev/null | tr -d '\r'
}
# com_export: the class's, ProgID's, type library's and interface's keys in
# both registry views, as reg export writes them (one text).
com_export() {
  local lines=() i=0 key view
  rm -f "$scratch"/export-*.reg
  for key in "${com_keys[@]}"; do
    for view in 64 32; do
      i=$((i + 1))
      lines+=("reg export \"HKCR\\$key\" \"$(msi_of "$scratch/export-$i.reg")\" /reg:$view /y >nul 2>&1")
    done
  done
  wine_cmd "${lines[@]}" >/dev/null
  for i in $(seq "$i"); do
    echo "; export $i"
    [ -f "$scratch/export-$i.reg" ] && iconv -f UTF-16 -t UTF-8 "$scratch/export-$i.reg" | tr -d '\r' | tail -n +2
  done
}
# com_left: the keys of com_keys that exist, with their view.
com_left() {
  local lines=() key view
  for key in "${com_keys[@]}"; do
    for view in 64 32; do
      lines+=("reg query \"HKCR\\$key\" /reg:$view >nul 2>&1" "if not errorlevel 1 echo $key /reg:$view")
    done
  done
  wine_cmd "${lines[@]}"
}
service_state() {
  "$wine64" sc query raroredoziri-service 2>/dev/null | tr -d '\r' | sed -nE 's/.*STATE *: *[0-9]+ +([A-Z_]+).*/\1/p'
}
# products: "NAME VERSION" of each RaroreDoziri entry in Add/Remove Programs.
products() {
  "$wine64" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    awk '/^HKEY/ { if (n ~ /RaroreDoziri/) print n, v; n = ""; v = "" }
         $1 == "DisplayName" { n = substr($0, index($0, "REG_SZ") + 10) }
         $1 == "DisplayVersion" { v = $3 }
         END { if (n ~ /RaroreDoziri/) print n, v }'
}
# service_weight: the service's answer for the scale "front", once it has
# read the simulated scale (or after 10 s).
service_weight() {
  local answer="" i
  for i in $(seq 100); do
    answer=$(curl -s --max-time 2 "http://127.0.0.1:$msi_port/scales/front/weight")
    grep -q '"result":0' <<<"$answer" && break
    sleep 0.1
  done
  echo "$answer"
}
# working_till WHEN: the service and both script hosts against the scales.
working_till() {
  check "$1: service running" test "$(service_state)" = RUNNING
  local weight
  weight=$(service_weight)
  echo "    $weight"
  check "$1: the service reads the weight of scale front ($addr_msi_service)" \
    grep -q '"result":0,"meaning":"done","weight":2345,' <<<"$weight"
  check "$1: VBScript sample, 64-bit cscript" run_sample msi-vbs64 "$vbs_screen" \
    "$pkg_unix/samples/vbscript" "$wine64" cscript //nologo scale.vbs "$addr_msi_com"
  if [ "$have_wow64" = 1 ]; then
    check "$1: VBScript sample, 32-bit cscript" run_sample msi-vbs32 "$vbs_screen" \
      "$pkg_unix/samples/vbscript" "$wine32" 'C:\windows\syswow64\cscript.exe' //nologo scale.vbs "$addr_msi_com"
  fi
}

start_sim "$scratch/sim-msi-service.log" "$release_dir/bin/raroredoziri-sim" \
  --tcp "$addr_msi_service" --weight 2345 --division 1 || bad "simulated scale for the MSI's service did not start"
start_sim "$scratch/sim-msi-com.log" "$release_dir/bin/raroredoziri-sim" \
  --tcp "$addr_msi_com" --weight 1234 --division 2 --tare 50 --refuse AF || bad "simulated scale for the MSI's samples did not start"
# A boot still running holds the service control manager: the install
# would roll back.
timeout 120 wineserver -w

# A value the service would refuse fails the install and rolls it back.
msiexec_run "$scratch/msi-refused.log" /i "$(msi_of "$msi_x64")" SCALES=front=com3
status=$?
check "x64 MSI with SCALES=front=com3: refused (exit status $status), nothing installed" \
  test "$status" -ne 0 -a ! -e "$program_dir" -a -z "$(service_state)" -a -z "$(products)"
check "x64 MSI refused: the reason in service.log" \
  grep -q 'configuration not written: .*connection com3: neither a serial port' "$config_dir/service.log"
rm -rf "$config_dir"

msiexec_run "$scratch/msi-install.log" /i "$(msi_of "$msi_x64")" "SCALES=front=$addr_msi_service;back=COM3" \
  ALLOWED_SITES=https://pos.example.com "PORT=$msi_port"
check "x64 MSI: msiexec /i /qn exit status 0" test $? -eq 0
for f in raroredoziri-service.exe user-guide.md x64/RaroreDoziri.dll x86/RaroreDoziri.dll; do
  check "x64 MSI installed Program Files\\RaroreDoziri\\${f//\//\\}" test -f "$program_dir/$f"
done
config_text=$(tr -d '\r' <"$config_dir/service.json" 2>/dev/null)
check "x64 MSI wrote service.json from SCALES, ALLOWED_SITES and PORT" python3 -c '
import json, sys
c = json.loads(sys.argv[1])
sys.exit(c != {"listen": "127.0.0.1", "port": int(sys.argv[2]),
               "cors_origins": ["https://pos.example.com"],
               "scales": [{"name": "front", "connection": sys.argv[3]},
                          {"name": "back", "connection": "COM3"}]})' "$config_text" "$msi_port" "$addr_msi_service"
check "x64 MSI: Add/Remove Programs lists RaroreDoziri (x64) $version" test "$(products)" = "RaroreDoziri (x64) $version"
working_till "x64 MSI $version"

# The registry data equals regsvr32's for the same files: the MSI's export,
# then both DLLs unregistered (nothing of the MSI's may be left), registered
# again (x86 first: the x64 DLL owns the shared type library key), exported.
if [ "$have_wow64" = 1 ]; then
  com_export >"$scratch/export-msi.txt"
  regsvr() {  # regsvr REGSVR32 FLAGS ARCH
    echo "$1 $2 \"C:\\Program Files\\RaroreDoziri\\$3\\RaroreDoziri.dll\""
    echo "if errorlevel 1 echo failed $3"
  }
  out=$(wine_cmd "$(regsvr 'C:\windows\system32\regsvr32.exe' '/s /u' x64)" \
    "$(regsvr 'C:\windows\syswow64\regsvr32.exe' '/s /u' x86)")
  check "regsvr32 /u of the installed DLLs${out:+: $out}" test -z "$out"
  left=$(com_left)
  check "regsvr32 /u leaves none of the MSI's keys${left:+: $left}" test -z "$left"
  out=$(wine_cmd "$(regsvr 'C:\windows\syswow64\regsvr32.exe' /s x86)" \
    "$(regsvr 'C:\windows\system32\regsvr32.exe' /s x64)")
  check "regsvr32 of the installed DLLs${out:+: $out}" test -z "$out"
  com_export >"$scratch/export-regsvr32.txt"
  check "the MSI's registry data is regsvr32's ($(grep -c '^\[' "$scratch/export-msi.txt") keys)" \
    diff "$scratch/export-msi.txt" "$scratch/export-regsvr32.txt"
else
  # Reported above with the ZIP's x86 checks (a failure in CI unless this
  # kernel cannot run 32-bit programs).
  printf '\n!!!!!!!!!! NOT RUN: %s\n\n' "the MSI's registry data against regsvr32's, the x86 package: no 32-bit wine"
fi

cp "$config_dir/service.json" "$scratch/service.json.before"
msiexec_run "$scratch/msi-upgrade.log" /i "$(msi_of "$msi_next")" SCALES=front=COM9 PORT=1
check "upgrade to $next_version: exit status 0" test $? -eq 0
check "upgrade: Add/Remove Programs lists RaroreDoziri (x64) $next_version alone" \
  test "$(products)" = "RaroreDoziri (x64) $next_version"
check "upgrade: the configuration kept byte for byte" cmp -s "$config_dir/service.json" "$scratch/service.json.before"
working_till "after the upgrade"

msiexec_run "$scratch/msi-downgrade.log" /i "$(msi_of "$msi_x64")"
status=$?
check "downgrade to $version refused (exit status $status)" test "$status" -ne 0
# Refused by the launch condition of the newer version found; wine logs
# no text of the message (Windows shows it), so its presence is checked in
# the package.
check "downgrade: refused because a newer version was found" grep -aq 'WIX_DOWNGRADE_DETECTED = {' "$scratch/msi-downgrade.log"
check "downgrade: the package's message says why" sh -c \
  "msiinfo export '$msi_x64' LaunchCondition | grep -q 'A newer version of RaroreDoziri is already installed'"
check "downgrade: $next_version still installed" test "$(products)" = "RaroreDoziri (x64) $next_version"

msiexec_run "$scratch/msi-uninstall.log" /x "$(msi_of "$msi_next")"
check "x64 MSI: msiexec /x exit status 0" test $? -eq 0
check "uninstall: no Program Files\\RaroreDoziri" test ! -e "$program_dir"
left=$(com_left)
check "uninstall: no key of the class, ProgID, type library or interface${left:+: $left}" test -z "$left"
check "uninstall: no service" test -z "$(service_state)"
curl -s --max-time 2 "http://127.0.0.1:$msi_port/" >/dev/null
check "uninstall: nothing listens on port $msi_port" test $? -eq 7
check "uninstall: nothing in Add/Remove Programs" test -z "$(products)"
check "uninstall: the configuration kept" cmp -s "$config_dir/service.json" "$scratch/service.json.before"

if [ "$have_wow64" = 1 ]; then
  program_x86="$drive_c/Program Files (x86)/RaroreDoziri"
  msiexec_run "$scratch/msi-x86.log" /i "$(msi_of "$msi_x86")" SERVICE=0
  check "x86 MSI with SERVICE=0: exit status 0" test $? -eq 0
  check "x86 MSI installed Program Files (x86)\\RaroreDoziri\\x86\\RaroreDoziri.dll" test -f "$program_x86/x86/RaroreDoziri.dll"
  check "x86 MSI with SERVICE=0: no service, no service program" \
    test -z "$(service_state)" -a ! -e "$program_x86/raroredoziri-service.exe"
  check "x86 MSI: VBScript sample, 32-bit cscript" run_sample msi-x86-vbs32 "$vbs_screen" \
    "$pkg_unix/samples/vbscript" "$wine32" 'C:\windows\syswow64\cscript.exe' //nologo scale.vbs "$addr_msi_com"
  msiexec_run "$scratch/msi-x86-uninstall.log" /x "$(msi_of "$msi_x86")" REMOVE_CONFIG=1
  check "x86 MSI: msiexec /x REMOVE_CONFIG=1 exit status 0" test $? -eq 0
  left=$(com_left)
  check "x86 uninstall: no file, no key${left:+: $left}" test ! -e "$program_x86" -a -z "$left"
  check "x86 uninstall with REMOVE_CONFIG=1: the configuration and its log removed" test ! -e "$config_dir"
fi
stop_sims
echo "    the MSIs under wine took $((SECONDS - msi_started)) s"
