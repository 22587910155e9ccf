#!/usr/bin/python3
"""An assistive technology's read of the application's windows, for the
accessibility test: the whole tree of every application on the accessibility
bus (found through org.a11y.Bus on the session bus) read as a screen reader
does: each object's role, name, description, states, attributes, relations,
parent and index, its text, its actions and its extents.

usage:
  a11y_reader.py read OUT
                        writes one line per object to OUT:
                        "APPLICATION<TAB>DEPTH<TAB>ROLE<TAB>NAME", then "done"
  a11y_reader.py press NAME OUT
                        runs the first action of the first push button named
                        NAME, as a screen reader's user does; writes "pressed"
                        or "none"
  a11y_reader.py listen READY OUT
                        listens to every event the applications send, as a
                        screen reader does, and reads each event's object;
                        writes READY once listening, and OUT (the number of
                        events) at SIGTERM
"""
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# The interfaces' getters are the ones a reader of this version has.
warnings.simplefilter("ignore", DeprecationWarning)


def read(node, depth, application, lines):
    role = node.get_role_name()
    name = node.get_name() or ""
    node.get_description()
    node.get_state_set().get_states()
    node.get_attributes()
    node.get_relation_set()
    node.get_parent()
    node.get_index_in_parent()
    text = node.get_text_iface()
    if text is not None:
        count = text.get_character_count()
        text.get_text(0, count)
        text.get_default_attributes()
        text.get_caret_offset()
        text.get_n_selections()
        for offset in range(0, max(count, 1), 7):
            text.get_attribute_run(offset, True)
            text.get_string_at_offset(offset, Atspi.TextGranularity.WORD)
            text.get_string_at_offset(offset, Atspi.TextGranularity.LINE)
            text.get_character_extents(offset, Atspi.CoordType.SCREEN)
    image = node.get_image_iface()
    if image is not None:
        image.get_image_description()
        image.get_image_size()
        image.get_image_position(Atspi.CoordType.SCREEN)
        image.get_image_locale()
    value = node.get_value_iface()
    if value is not None:
        value.get_current_value()
        value.get_minimum_value()
        value.get_maximum_value()
        value.get_minimum_increment()
    node.get_localized_role_name()
    node.get_object_locale()
    node.get_interfaces()
    action = node.get_action_iface()
    if action is not None:
        for i in range(action.get_n_actions()):
            action.get_action_name(i)
            action.get_action_description(i)
    component = node.get_component_iface()
    if component is not None:
        component.get_extents(Atspi.CoordType.SCREEN)
    lines.append("%s\t%d\t%s\t%s" % (application, depth, role, name.replace("\n", " ")))
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            read(child, depth + 1, application, lines)


def write(path, text):
    with open(path + ".tmp", "w") as out:
        out.write(text)
    import os
    os.rename(path + ".tmp", path)


def find_button(node, name):
    if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == name:
        return node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        found = find_button(child, name) if child is not None else None
        if found is not None:
            return found
    return None


def listen(ready, out):
    import signal
    from gi.repository import GLib
    seen = [0]

    def event(e):
        seen[0] += 1
        source = e.source
        if source is None:
            return
        try:
            source.get_role_name()
            source.get_name()
            source.get_state_set().get_states()
            source.get_index_in_parent()
            parent = source.get_parent()
            if parent is not None:
                parent.get_child_count()
            for i in range(source.get_child_count()):
                source.get_child_at_index(i)
        except GLib.Error:
            pass  # gone meanwhile

    listener = Atspi.EventListener.new(event)
    for kind in ("object:", "window:", "focus:", "document:"):
        listener.register(kind)

    def stop():
        write(out, "%d\n" % seen[0])
        Atspi.event_quit()
        return False

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, stop)
    write(ready, "listening\n")
    Atspi.event_main()


def main():
    Atspi.init()
    desktop = Atspi.get_desktop(0)
    applications = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
    applications = [a for a in applications if a is not None]
    if sys.argv[1] == "listen":
        listen(sys.argv[2], sys.argv[3])
        return
    if sys.argv[1] == "press":
        for application in applications:
            button = find_button(application, sys.argv[2])
            if button is not None:
                button.do_action(0)
                write(sys.argv[3], "pressed\n")
                return
        write(sys.argv[3], "none\n")
        return
    lines = []
    for application in applications:
        read(application, 0, application.get_name() or "", lines)
    lines.append("done")
    write(sys.argv[2], "".join(line + "\n" for line in lines))


main()
