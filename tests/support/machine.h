#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A sample computer for the fake system tools (tests/fakes) and the module
// emulator: an empty folder, or a copy of one of tests/fixtures/machines,
// whose recorded files can be replaced. Puts the fakes first on PATH while it
// lives.
//
// Files: dmidecode.txt (a full dmidecode output), dmidecode.fail (error output
// of a dmidecode that fails), lsblk.json, smartctl/NAME[.err|.status],
// module/BF01 and module/EF01.
class Machine {
  public:
    explicit Machine(const QString& sample = {}, const QMap<QString, QByteArray>& replaced = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    void write(const QString& name, const QByteArray& bytes);
    void dmidecode(const QByteArray& dump) { write("dmidecode.txt", dump); }
    void dmidecode_fails(const QByteArray& err) { write("dmidecode.fail", err); }
    void lsblk(const QByteArray& json) { write("lsblk.json", json); }
    void smartctl(const QString& device, const QByteArray& out, const QByteArray& err = {});
    void smartctl_status(const QString& device, int status);

    QString path(const QString& name = {}) const;
    // Arguments that make the emulator serve this computer's module files.
    QStringList module_files(const QStringList& ids = {"BF01", "EF01"}) const;
    // From now on the fake tools log their calls; calls() gives them, one
    // line each ("dmidecode -s ...").
    void log_calls();
    QStringList calls() const;

  private:
    QTemporaryDir dir_;
    QByteArray saved_path_;
};
