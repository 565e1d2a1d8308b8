"""The MSI table edits that wixl cannot express, for windows/msi/build-msi.sh.

  msi_tables.py set DIR    edits DIR/Component.idt and DIR/Property.idt
  msi_tables.py check DIR  checks them, as exported from the built package

The tables are msiinfo's export format: tab-separated, CR LF line ends, three
header lines (column names, column types, table name and keys).
"""
import sys

PERMANENT = 0x10  # msidbComponentAttributesPermanent: never removed
NEVER_OVERWRITE = 0x80  # msidbComponentAttributesNeverOverwrite

# The site folder's components: what an upgrade and an uninstall leave.
SITE = {
    "SiteConfig": PERMANENT | NEVER_OVERWRITE,
    "SiteLookup": PERMANENT,
    "SiteOutgoing": PERMANENT,
    "SiteCopied": PERMANENT,
    "SiteArchive": PERMANENT,
    "SiteLogs": PERMANENT,
}
# Public properties msiexec passes on to the installing service.
SECURE = ["SITEDIR"]


def read(path):
    with open(path, newline="") as f:
        lines = f.read().split("\r\n")
    if lines and lines[-1] == "":
        lines.pop()
    return [line.split("\t") for line in lines]


def write(path, rows):
    with open(path, "w", newline="") as f:
        f.write("".join("\t".join(row) + "\r\n" for row in rows))


def components(rows):
    # Component, ComponentId, Directory_, Attributes, Condition, KeyPath
    return {row[0]: row for row in rows[3:]}


def main():
    action, folder = sys.argv[1], sys.argv[2]
    comp_rows = read(f"{folder}/Component.idt")
    prop_rows = read(f"{folder}/Property.idt")
    comps = components(comp_rows)
    props = {row[0]: row for row in prop_rows[3:]}
    missing = [name for name in SITE if name not in comps]
    if missing:
        sys.exit(f"msi_tables: no component {', '.join(missing)}")
    if action == "set":
        for name, bits in SITE.items():
            comps[name][3] = str(int(comps[name][3] or 0) | bits)
        write(f"{folder}/Component.idt", comp_rows)
        if "SecureCustomProperties" in props:
            have = props["SecureCustomProperties"][1].split(";")
            props["SecureCustomProperties"][1] = ";".join(have + [p for p in SECURE if p not in have])
        else:
            prop_rows.append(["SecureCustomProperties", ";".join(SECURE)])
        write(f"{folder}/Property.idt", prop_rows)
        return
    bad = []
    for name, row in comps.items():
        bits = int(row[3] or 0)
        want = SITE.get(name, 0)
        if bits & want != want:
            bad.append(f"{name} has attributes {bits:#x}, wants {want:#x}")
        if name not in SITE and bits & (PERMANENT | NEVER_OVERWRITE):
            bad.append(f"{name} has attributes {bits:#x}: a program file would stay")
    secure = props.get("SecureCustomProperties", ["", ""])[1].split(";")
    bad += [f"{p} is not in SecureCustomProperties" for p in SECURE if p not in secure]
    if bad:
        sys.exit("msi_tables: " + "; ".join(bad))


if __name__ == "__main__":
    main()
