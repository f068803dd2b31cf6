#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The two programs as a pair, driven from outside as a person would.

Starts democlient and demoserver on one display, finds their windows through the desktop's
accessibility interface (AT-SPI), types into their fields, clicks their box and buttons,
answers their message boxes, and checks what each window shows through the typical exchange:
start, report, stop, report.

usage: pair_atspi.py DEMOCLIENT DEMOSERVER [SCREENSHOT.png]

Each program gets a free local port; VADUV_PAIR_PORTS="CLIENT SERVER" fixes them instead.

Run it inside a display and a session bus, e.g. run_pair_atspi.sh.
"""

import os
import re
import socket
import subprocess
import sys
import time

import pyatspi

CLIENT_WINDOW = "Exemplo uso VADUV DLL (Lado do Cliente)"
SERVER_WINDOW = "Exemplo uso VADUV DLL (Lado Servidor)"
TIMEOUT = 20.0

passed = 0
failed = 0


def check(ok, what):
    global passed, failed
    if ok:
        passed += 1
        print("ok -", what, flush=True)
    else:
        failed += 1
        print("FAILED -", what, flush=True)
    return ok


def wait_for(condition, timeout=TIMEOUT):
    end = time.monotonic() + timeout
    while True:
        try:
            value = condition()
        except Exception:  # the tree changes under us while windows come and go
            value = None
        if value:
            return value
        if time.monotonic() > end:
            return None
        time.sleep(0.1)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def find(node, role, name=None):
    """The first descendant with the role (and name), depth first."""
    for child in node:
        if child is None:
            continue
        if child.getRoleName() == role and (name is None or child.name == name):
            return child
        found = find(child, role, name)
        if found is not None:
            return found
    return None


def window(title):
    """The application and its main window, once it shows."""
    def look():
        for app in pyatspi.Registry.getDesktop(0):
            if app is None:
                continue
            for top in app:
                if top is not None and top.name == title:
                    return app, top
        return None
    return wait_for(look)


def text_of(node):
    return node.queryText().getText(0, -1)


def type_into(node, text):
    node.queryEditableText().setTextContents(text)


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == "Press":
            action.doAction(i)
            return
    raise RuntimeError("no Press action on " + node.name)


def click(node):
    """A real mouse click in the middle of the control."""
    x, y, w, h = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    pyatspi.Registry.generateMouseEvent(x + min(w // 2, 8), y + h // 2, pyatspi.MOUSE_B1C)


def answer_message(app):
    """Waits for the program's message box, presses OK and returns the text it showed."""
    def box():
        for top in app:
            if top is not None and top.getRoleName() in ("alert", "dialog"):
                return top
        return None
    dialog = wait_for(box)
    if dialog is None:
        return None
    texts = [label.name for label in dialog if label is not None
             and label.getRoleName() == "label" and label.name]
    press(find(dialog, "push button", "OK"))
    wait_for(lambda: box() is None)
    return " ".join(texts)


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    client_bin, server_bin = sys.argv[1], sys.argv[2]
    screenshot = sys.argv[3] if len(sys.argv) == 4 else None

    env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    env.pop("SESSION_MANAGER", None)
    bus = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
    programs = []
    try:
        time.sleep(0.5)
        # The programs take no command line (not even Qt's -geometry), and there is no window
        # manager to place them: both open at the top left until moved side by side, which the
        # real mouse clicks below and the picture need.
        programs.append(subprocess.Popen([client_bin], env=env))
        programs.append(subprocess.Popen([server_bin], env=env))
        return exchange(screenshot)
    finally:
        for p in programs + [bus]:
            p.terminate()
        for p in programs + [bus]:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def exchange(screenshot):
    if os.environ.get("VADUV_PAIR_PORTS"):
        client_port, server_port = (int(p) for p in os.environ["VADUV_PAIR_PORTS"].split())
    else:
        client_port, server_port = free_udp_port(), free_udp_port()
        while server_port == client_port:
            server_port = free_udp_port()

    found = window(CLIENT_WINDOW)
    if not check(found is not None, "democlient shows its window"):
        return 1
    client_app, client = found
    found = window(SERVER_WINDOW)
    if not check(found is not None, "demoserver shows its window"):
        return 1
    server_app, server = found
    for title, x in ((CLIENT_WINDOW, 8), (SERVER_WINDOW, 396)):
        subprocess.run(["xdotool", "search", "--sync", "--name", "^" + re.escape(title) + "$",
                        "windowmove", str(x), "8"], check=True, timeout=20)
    wait_for(lambda: client.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)[0] == 8
             and server.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)[0] == 396)

    command = find(client, "label", "Comando")
    call_type = find(client, "text", "Tipo")
    client_server_box = find(client, "panel", "Dados do Servidor")
    status = next((c for c in server if c.getRoleName() == "label" and c.name == ""), None)
    client_box = find(server, "panel", "Dados do Cliente")
    toggle = find(client_box, "push button", "Gravar")
    if not check(None not in (command, call_type, client_server_box, status, client_box, toggle),
                 "every control is found by its label or caption"):
        return 1

    # Each listens on a port of its own; each sends to the other's.
    type_into(find(client, "text", "Porta UDP:"), str(client_port))
    type_into(find(client_server_box, "text", "Porta"), str(server_port))
    type_into(find(server, "text", "Porta UDP:"), str(server_port))
    type_into(find(client_box, "text", "Porta"), str(client_port))

    click(find(client, "check box", "Ativado"))
    check(answer_message(client_app) == "ok", "democlient's listener is on")
    click(find(server, "check box", "Ativado"))
    check(answer_message(server_app) == "ok", "demoserver's listener is on")

    press(toggle)
    check(wait_for(lambda: toggle.name == "Parar"), "the toggle turns into Parar")
    check(wait_for(lambda: command.name == "Gravando..."), "the client shows Gravando...")
    check(text_of(call_type) == "ENTRANTE", "the client shows ENTRANTE")
    check(text_of(find(client, "text", "Comentário")) == "Um comentário qualquer",
          "the comment arrives with its accent")

    press(find(client_server_box, "push button", "Envia Status"))
    check(wait_for(lambda: status.name == "Ligado gravando"),
          "the server shows Ligado gravando")
    if screenshot:
        subprocess.run(["import", "-window", "root", "-crop", "784x430+0+0", screenshot],
                       check=False)

    press(toggle)
    check(wait_for(lambda: toggle.name == "Gravar"), "the toggle turns back into Gravar")
    check(wait_for(lambda: command.name == "Sem Gravar"), "the client shows Sem Gravar")
    press(find(client_server_box, "push button", "Envia Status"))
    check(wait_for(lambda: status.name == "Ligado sem gravar"),
          "the server shows Ligado sem gravar")

    press(find(client_box, "push button", "Ping"))
    check(answer_message(server_app) == "OK", "the server's ping is answered")

    print(f"{passed} passed, {failed} failed", flush=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
