#pragma once

#include "mm-tool/commands.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// mm-tool's commands and their options as data: one table per command, from
// which both the parser and the help are made, so an option (its names,
// argument, default and help) is written down in one place.
namespace command_line {

struct Option {
    QStringList names;     // {"p", "port"}
    QString argument;      // the value's name in the help; empty: a flag
    QString default_value; // given to `store` when the option is absent; shown in the help
    QString help;
    // Takes the option's values (every occurrence; {"true"} for a set flag,
    // {} for an unset one) into `options`; returns why they are not
    // acceptable, empty when they are.
    std::function<QString(const QStringList& values, commands::Options& options)> store;
    // The daily service's setting this option is made from, named when a
    // refused value of it is told to a verify's outputs.
    QString setting = {};
};

// What a command does with its options; returns the exit status.
using Action = std::function<int(const commands::Options& options)>;

struct Command {
    QString name;
    QString summary;     // its line in the overview (mm-tool --help)
    QString description; // the start of its own help
    QString positional;  // the positional arguments' name; empty: none taken
    QList<Option> options;
    Action action;
};

// The commands, in the order the overview lists them.
const QList<Command>& commands();
// The command of that name, or nullptr.
const Command* find(const QString& name);

// An option's help line as the command's help shows it, the default said.
QString help_text(const Option& option);

// A command line taken in: the command and its options, or, when it asked
// for help or the version or was not understood, the exit status to end
// with (what was to be said is printed).
struct Request {
    const Command* command = nullptr;
    commands::Options options;
    std::optional<int> finished;
};
Request parse(QStringList arguments);

} // namespace command_line
