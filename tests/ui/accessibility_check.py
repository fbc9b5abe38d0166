#!/usr/bin/python3
"""Reads what assistive technology sees of a running mm-check over AT-SPI and
checks that the texts an operator needs are exposed.

usage: accessibility_check.py window|refusal
Exits 0 once every expected text is seen, 1 when they are not all seen within
40 seconds (the missing ones are printed)."""

import sys
import time

import pyatspi

VERDICT = "Модуль маркировки обнаружен. Комплектация полностью совпадает с исходной"
KEYS = ["Dev_name", "Dev_serial", "CPU (Version)", "Memory (Serial Number)",
        "Memory (Part Number)", "Disk (Serial Number)", "Disk (Model Number)",
        "Baseboard (Product Name)", "Baseboard (Serial Number)"]
HEADINGS = ["Информация из Модуля Маркировки", "Системная информация",
            "Информация об изделии", "Информация о составе изделия",
            "Проверка комплектации изделия", "Наименование", "Результат"]


def nodes_of(accessible, found):
    try:
        role = accessible.getRoleName()
        name = accessible.name or ""
    except Exception:
        return
    text = ""
    try:
        text = accessible.queryText().getText(0, -1)
    except Exception:
        pass
    found.append((role, name, text))
    for i in range(accessible.childCount):
        nodes_of(accessible.getChildAtIndex(i), found)


def snapshot():
    found = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "mm-check":
            nodes_of(app, found)
    return found


def missing_in_window(found):
    missing = []
    labels = [name for role, name, _ in found if role == "label"]
    texts = [text for role, _, text in found if role == "text"]
    for expected in HEADINGS + KEYS:
        if expected not in labels:
            missing.append("label " + expected)
    if labels.count("Совпадает") != 9:
        missing.append("nine labels Совпадает")
    if sum(1 for t in texts if t.startswith("Dev_name\n1298A8G")) != 2:
        missing.append("two device record panes")
    if sum(1 for t in texts if t.startswith("CPU (Version)\n")) != 2:
        missing.append("two components record panes")
    if VERDICT not in texts:
        missing.append("status line with the verdict")
    return missing


def missing_in_refusal(found):
    missing = []
    if not any(role == "alert" and name == "Ошибка" for role, name, _ in found):
        missing.append("alert Ошибка")
    if not any("Пожалуйста, запустите приложение с правами администратора" in name + text
               for _, name, text in found):
        missing.append("the refusal's message")
    if not any(role == "push button" and name == "ОК" for role, name, _ in found):
        missing.append("button ОК")
    return missing


def main():
    check = {"window": missing_in_window, "refusal": missing_in_refusal}[sys.argv[1]]
    deadline = time.monotonic() + 40
    missing = ["mm-check"]
    while time.monotonic() < deadline:
        missing = check(snapshot())
        if not missing:
            print("accessible: every expected text is exposed")
            return 0
        time.sleep(0.5)
    print("not exposed to assistive technology: " + "; ".join(missing), file=sys.stderr)
    return 1


sys.exit(main())
