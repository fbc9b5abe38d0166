// mm-tool: the command-line companion of the window, for service engineers
// and for scripts run across many computers. It runs the window's own check.

#include "mm-tool/command_line.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("mm-tool"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MM_VERSION));
    const command_line::Request request = command_line::parse(QCoreApplication::arguments());
    return request.finished ? *request.finished : request.command->action(request.options);
}
