#!/usr/bin/env python3
"""Turns the build's configuration into C++ constants.

Reads the module configuration (configuration/<module>.json), the maker's shared data (configuration/maker.json),
the program's command list (configuration/app-acl.json) and the capabilities the configuration names; puts the
maker's site host in place of every "@SITE_HOST@"; compresses the page assets of the frontend folder with the
`brotli` tool; embeds the PNG icons; and writes one .cpp file defining `qel::context::generated::constants`.
Every mistake in the files stops the build with a message naming the file.
"""
import argparse
import json
import os
import subprocess
import sys

SITE = "@SITE_HOST@"


def die(msg):
    sys.stderr.write("generate: " + msg + "\n")
    sys.exit(1)


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        die(f"{path}: {e}")


def need(obj, key, kind, where):
    if not isinstance(obj, dict) or key not in obj:
        die(f"{where}: missing \"{key}\"")
    v = obj[key]
    if kind is not None and not isinstance(v, kind):
        die(f"{where}: \"{key}\" has the wrong type")
    return v


def str_list(obj, key, where):
    v = need(obj, key, list, where)
    if not all(isinstance(s, str) for s in v):
        die(f"{where}: \"{key}\" must be a list of strings")
    return v


def cstr(s):
    """A C++ string literal of the UTF-8 bytes of s."""
    out = ['"']
    for b in s.encode("utf-8"):
        c = chr(b)
        if c in '"\\?':
            out.append("\\" + c)
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append("\\%03o" % b)
    out.append('"')
    return "".join(out)


def span_of(name, element, items):
    """A constexpr span named `name` over the C++ initialisers in `items` (an empty span when there are none)."""
    if not items:
        return f"constexpr std::span<const {element}> {name}{{}};\n"
    return (f"constexpr {element} {name}_items[] = {{" + ", ".join(items) + "};\n"
            f"constexpr std::span<const {element}> {name}{{{name}_items}};\n")


def sv_array(name, items):
    if not items:
        return f"constexpr std::span<const std::string_view> {name}{{}};\n"
    body = ", ".join(cstr(s) for s in items)
    return f"constexpr std::string_view {name}_items[] = {{{body}}};\nconstexpr std::span<const std::string_view> {name}{{{name}_items}};\n"


def byte_array(name, data):
    lines = []
    for i in range(0, len(data), 20):
        lines.append("  " + ",".join("0x%02x" % b for b in data[i:i + 20]) + ",")
    if not data:
        lines.append("  0")
    return f"constexpr unsigned char {name}[] = {{\n" + "\n".join(lines) + "\n};\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--config", required=True)
    ap.add_argument("--root", required=True, help="the project folder; icon paths are relative to it")
    ap.add_argument("--brotli", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--depfile")
    a = ap.parse_args()

    cfg_path = os.path.abspath(a.config)
    cfg_dir = os.path.dirname(cfg_path)
    deps = [cfg_path]
    cfg = load(cfg_path)
    maker_path = os.path.join(cfg_dir, "maker.json")
    acl_path = os.path.join(cfg_dir, "app-acl.json")
    deps += [maker_path, acl_path]
    maker = load(maker_path)
    host = need(maker, "siteHost", str, maker_path)
    if not host or any(c in host for c in "/:@ ") or host != host.lower():
        die(f"{maker_path}: \"siteHost\" must be a lower-case host name without port")

    def fill(s):
        return s.replace(SITE, host)

    product = need(cfg, "productName", str, cfg_path)
    binary = need(cfg, "mainBinaryName", str, cfg_path)
    version = need(cfg, "version", str, cfg_path)
    identifier = need(cfg, "identifier", str, cfg_path)
    frontend = need(need(cfg, "build", dict, cfg_path), "frontendDist", str, cfg_path)
    app = need(cfg, "app", dict, cfg_path)
    if need(app, "windows", list, cfg_path):
        die(f"{cfg_path}: the program creates its window itself; \"app.windows\" must be empty")
    sec = need(app, "security", dict, cfg_path)
    csp = sec.get("csp")
    if csp is not None and not isinstance(csp, str):
        die(f"{cfg_path}: \"csp\" must be null or a string")
    headers = sec.get("headers", {})
    if not isinstance(headers, dict) or not all(isinstance(v, str) for v in headers.values()):
        die(f"{cfg_path}: \"headers\" must map names to strings")
    flags = {}
    for k in ("freezePrototype", "isolation", "withGlobalApi", "assetProtocol"):
        v = sec.get(k, False)
        if not isinstance(v, bool):
            die(f"{cfg_path}: \"{k}\" must be true or false")
        flags[k] = v
    icons = str_list(need(cfg, "bundle", dict, cfg_path), "icon", cfg_path)
    plugins = need(cfg, "plugins", dict, cfg_path)
    updater = need(plugins, "updater", dict, cfg_path)
    endpoints = [fill(e) for e in str_list(updater, "endpoints", cfg_path)]
    pubkey = need(updater, "pubkey", str, cfg_path)
    if not pubkey:
        die(f"{cfg_path}: \"pubkey\" is empty")
    updater["endpoints"] = endpoints
    plugins_text = json.dumps(plugins, ensure_ascii=False, separators=(",", ":"))

    commands = str_list(load(acl_path), "commands", acl_path)
    if len(set(commands)) != len(commands):
        die(f"{acl_path}: a command is listed twice")
    perm_ids = set()
    for c in commands:
        d = c.replace("_", "-")
        perm_ids |= {"allow-" + d, "deny-" + d}

    caps = []
    for rel in str_list(cfg, "capabilities", cfg_path):
        p = os.path.join(cfg_dir, rel)
        deps.append(p)
        c = load(p)
        ident = need(c, "identifier", str, p)
        local = need(c, "local", bool, p)
        windows = str_list(c, "windows", p)
        webviews = str_list(c, "webviews", p)
        urls = [fill(u) for u in str_list(need(c, "remote", dict, p), "urls", p)]
        perms = str_list(c, "permissions", p)
        for perm in perms:
            if ":" not in perm and perm not in perm_ids:
                die(f"{p}: unknown permission {perm}")
        caps.append((ident, local, windows, webviews, urls, perms))

    # Page assets: every file of the frontend folder, keyed by its absolute path on the local origin.
    dist = os.path.normpath(os.path.join(cfg_dir, frontend))
    if not os.path.isdir(dist):
        die(f"{cfg_path}: the frontend folder {dist} does not exist")
    assets = []
    for base, dirs, files in os.walk(dist):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(base, name)
            deps.append(full)
            key = "/" + os.path.relpath(full, dist).replace(os.sep, "/")
            with open(full, "rb") as f:
                raw = f.read()
            try:
                text = raw.decode("utf-8")
                raw = fill(text).encode("utf-8")
            except UnicodeDecodeError:
                pass  # binary assets go in unchanged
            r = subprocess.run([a.brotli, "--best", "--stdout", "-"], input=raw, stdout=subprocess.PIPE)
            if r.returncode != 0:
                die(f"brotli failed on {full}")
            assets.append((key, r.stdout))

    pngs = []
    for rel in icons:
        p = os.path.join(a.root, rel)
        if not os.path.isfile(p):
            die(f"{cfg_path}: icon {rel} does not exist")
        deps.append(p)
        if rel.endswith(".png"):
            with open(p, "rb") as f:
                pngs.append((rel, f.read()))

    o = []
    o.append("// Generated from the build configuration; do not edit.\n")
    o.append('#include "context/generated.hpp"\n\nnamespace qel::context::generated {\nnamespace {\n\n')
    o.append(sv_array("bundle_icons", icons))
    o.append(sv_array("app_commands", commands))
    for i, (key, data) in enumerate(assets):
        o.append(byte_array(f"asset_{i}", data))
    for i, (rel, data) in enumerate(pngs):
        o.append(byte_array(f"icon_{i}", data))
    o.append(span_of("assets", "NamedBytes",
                     [f"{{{cstr(k)}, {{asset_{i}, sizeof asset_{i}}}}}" for i, (k, _) in enumerate(assets)]))
    o.append(span_of("icons", "NamedBytes",
                     [f"{{{cstr(k)}, {{icon_{i}, sizeof icon_{i}}}}}" for i, (k, _) in enumerate(pngs)]))
    o.append(span_of("headers", "std::pair<std::string_view, std::string_view>",
                     [f"{{{cstr(k)}, {cstr(v)}}}" for k, v in headers.items()]))
    for n, (ident, local, windows, webviews, urls, perms) in enumerate(caps):
        o.append(sv_array(f"cap{n}_windows", windows))
        o.append(sv_array(f"cap{n}_webviews", webviews))
        o.append(sv_array(f"cap{n}_urls", urls))
        o.append(sv_array(f"cap{n}_permissions", perms))
    if caps:
        o.append("constexpr CapabilityData capabilities_items[] = {\n")
        for n, (ident, local, *_rest) in enumerate(caps):
            o.append(f"  {{{cstr(ident)}, {'true' if local else 'false'}, cap{n}_windows, cap{n}_webviews, "
                     f"cap{n}_urls, cap{n}_permissions}},\n")
        o.append("};\nconstexpr std::span<const CapabilityData> capabilities{capabilities_items};\n")
    else:
        o.append("constexpr std::span<const CapabilityData> capabilities{};\n")
    o.append("\n}  // namespace\n\n")
    o.append(f"extern const std::string_view site_host = {cstr(host)};\n\n")
    o.append("extern const BuildConstants constants = {\n")
    fields = [
        ("product_name", cstr(product)),
        ("main_binary_name", cstr(binary)),
        ("version", cstr(version)),
        ("identifier", cstr(identifier)),
        ("frontend_dist", cstr(frontend)),
        ("bundle_icons", "bundle_icons"),
        ("csp", cstr(csp) if csp is not None else "std::nullopt"),
        ("headers", "headers"),
        ("freeze_prototype", "true" if flags["freezePrototype"] else "false"),
        ("isolation", "true" if flags["isolation"] else "false"),
        ("global_api", "true" if flags["withGlobalApi"] else "false"),
        ("asset_protocol", "true" if flags["assetProtocol"] else "false"),
        ("plugins_json", cstr(plugins_text)),
        ("authors", cstr(need(maker, "authors", str, maker_path))),
        ("description", cstr(need(maker, "description", str, maker_path))),
        ("package_name", cstr(need(maker, "packageName", str, maker_path))),
        ("app_commands", "app_commands"),
        ("capabilities", "capabilities"),
        ("assets", "assets"),
        ("icons", "icons"),
    ]
    for k, v in fields:
        o.append(f"    .{k} = {v},\n")
    o.append("};\n\n}  // namespace qel::context::generated\n")
    text = "".join(o)

    old = None
    if os.path.exists(a.out):
        with open(a.out, encoding="utf-8") as f:
            old = f.read()
    if old != text:
        with open(a.out, "w", encoding="utf-8") as f:
            f.write(text)
    if a.depfile:
        with open(a.depfile, "w", encoding="utf-8") as f:
            f.write(a.out.replace(" ", "\\ ") + ": " + " ".join(d.replace(" ", "\\ ") for d in deps) + "\n")


if __name__ == "__main__":
    main()
