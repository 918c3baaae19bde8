#!/usr/bin/env python3
"""Builds RaroreDoziri-<version>-<arch>.msi with wixl from RaroreDoziri.wxs.

The COM facts of the registry data (GUIDs, names, versions) are read from
the IDL the DLL's type library is compiled from, so that the package
registers what the DLL's own registration does. What wixl has no element
for is added to the tables with msibuild afterwards:
  - the service component's condition SERVICE<>"0";
  - RemoveFile rows for the configuration, its log and their folder under
    %ProgramData%\\RaroreDoziri, whose folder is the property
    CONFIG_TO_REMOVE: set (by the RemoveConfig action) only at an
    uninstall with REMOVE_CONFIG=1, else the rows remove nothing;
  - RemoveExistingProducts right after InstallValidate (wixl puts it after
    InstallFinalize once actions have sequence numbers): the old version
    goes whole before the new one is installed;
  - the public properties in SecureCustomProperties, so that they reach
    the part of the installation that runs as the system.

Usage: build_msi.py --arch x64|x86 --version V --source ZIPDIR --idl IDL --out FILE
"""
import argparse
import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
PUBLIC = ["SERVICE", "SCALES", "ALLOWED_SITES", "PORT", "REMOVE_CONFIG"]


def idl_facts(idl_text):
    """The attributes of the library, the interface and the class."""
    blocks = {}
    for attrs, kind, name in re.findall(
            r"\[([^\[\]]*)\]\s*(library|interface|coclass)\s+(\w+)", idl_text):
        found = {key: m.group(1) for key in ("uuid", "version", "helpstring", "lcid")
                 if (m := re.search(key + r'\(\s*"?([^")]*)"?\s*\)', attrs))}
        blocks.setdefault(kind, dict(found, name=name))  # not "[default] interface"
    lib, iface, cls = blocks["library"], blocks["interface"], blocks["coclass"]
    guid = lambda text: "{" + text.upper() + "}"
    return {
        "LibId": guid(lib["uuid"]),
        "LibVersion": lib["version"],
        "LibHelp": lib["helpstring"],
        "LibLcid": format(int(lib["lcid"], 0), "x"),
        "Iid": guid(iface["uuid"]),
        "InterfaceName": iface["name"],
        "Clsid": guid(cls["uuid"]),
        "ClassHelp": cls["helpstring"],
        # ServerModule: the type library's name and the class's.
        "ProgId": lib["name"] + "." + cls["name"],
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", choices=("x64", "x86"), required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--idl", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    defines = dict(idl_facts(Path(args.idl).read_text()), Arch=args.arch,
                   Version=args.version)
    out = str(Path(args.out).resolve())
    command = ["wixl", "-a", args.arch, "-I", str(HERE), "-o", out]
    for key, value in defines.items():
        command += ["-D", f"{key}={value}"]
    # The File sources are relative: wixl runs in the unpacked ZIP.
    subprocess.run(command + [str(HERE / "RaroreDoziri.wxs")], check=True, cwd=args.source)

    rows = [("RemoveConfigFile", "service.json"), ("RemoveConfigLog", "service.log"),
            ("RemoveConfigLog1", "service.log.1")]
    queries = ["UPDATE `Component` SET `Condition` = 'SERVICE<>\"0\"' "
               "WHERE `Component` = 'Service'"]
    queries += [f"INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, `DirProperty`, "
                f"`InstallMode`) VALUES ('{key}', 'Guide', '{name}', 'CONFIG_TO_REMOVE', 2)"
                for key, name in rows]
    queries.append("INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `DirProperty`, "
                   "`InstallMode`) VALUES ('RemoveConfigFolder', 'Guide', 'CONFIG_TO_REMOVE', 2)")
    queries.append("UPDATE `InstallExecuteSequence` SET `Sequence` = 1401 "
                   "WHERE `Action` = 'RemoveExistingProducts'")
    secure = ";".join(["WIX_DOWNGRADE_DETECTED", "WIX_UPGRADE_DETECTED"] + PUBLIC)
    queries.append(f"UPDATE `Property` SET `Value` = '{secure}' "
                   "WHERE `Property` = 'SecureCustomProperties'")
    for query in queries:
        subprocess.run(["msibuild", out, "-q", query], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
