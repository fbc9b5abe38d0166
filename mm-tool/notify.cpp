#include "mm-tool/notify.h"

#include "common/fail.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "common/trust.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace notify {

namespace {

// An event holds one report of a few kilobytes; anything much larger is
// not one of ours.
constexpr qint64 MAX_EVENT_FILE = 2 * 1024 * 1024;
const QString QUEUED = QStringLiteral(".json");
const QString PENDING = QStringLiteral(".pending"); // waits for the next check
const QString UNREADABLE = QStringLiteral(".unreadable");
// Hooks are named as run-parts wants them, so an editor's backup or a
// package's leftover (.dpkg-old) beside a hook is never run.
const QRegularExpression HOOK_NAME(QStringLiteral("^[A-Za-z0-9_-]+$"));
const QRegularExpression EVENT_NAME(QStringLiteral("^[0-9TZ-]+\\.(json|pending|unreadable)$"));

// The names in the folder open as `dir_fd` that match `pattern`, sorted.
QStringList entries(int dir_fd, const QString& path, const QRegularExpression& pattern) {
    const int copy = dir_fd >= 0 ? fcntl(dir_fd, F_DUPFD_CLOEXEC, 0) : -1;
    DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!dir) {
        const int error = errno;
        if (copy >= 0)
            ::close(copy);
        fail("Cannot read", path, error);
    }
    // The copy shares its offset with the original, which an earlier
    // listing left at the end.
    ::rewinddir(dir);
    QStringList list;
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (pattern.match(name).hasMatch())
            list << name;
    }
    ::closedir(dir);
    std::sort(list.begin(), list.end());
    return list;
}

void say(FILE* stream, const QString& line) {
    std::fprintf(stream, "mm-tool: %s\n", text::escaped(line).toUtf8().constData());
}

// The spool's folder, held by its descriptor so that every name below is
// resolved in it and nowhere else. Only its owner may write there.
class Spool {
  public:
    // Opens the folder, making it first when `create`; an absent folder not
    // to be made is an empty spool (valid() false). Throws.
    Spool(const QString& path, bool create) : path_(path), fd_(opened(path, create)) {}
    bool valid() const { return fd_.valid(); }
    const QString& path() const { return path_; }

    // The events' names with `suffix`, oldest first (names start with the
    // time).
    QStringList names(const QString& suffix = {}) const {
        return entries(fd_.get(), path_, EVENT_NAME)
            .filter(QRegularExpression(QRegularExpression::escape(suffix) + u'$'));
    }

    // Writes `bytes` as `name` whole: a new file beside it, then a rename.
    void write(const QString& name, const QByteArray& bytes) const {
        const QByteArray temporary = QFile::encodeName(QStringLiteral(".new-") + name);
        Fd fd(::openat(fd_.get(), temporary.constData(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid())
            fail("Cannot write", where(name), errno);
        for (qsizetype done = 0; done < bytes.size();) {
            const ssize_t n =
                ::write(fd.get(), bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno != EINTR) {
                const int error = errno;
                ::unlinkat(fd_.get(), temporary.constData(), 0);
                fail("Cannot write", where(name), error);
            }
            done += std::max<ssize_t>(n, 0);
        }
        if (fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
            const int error = errno;
            ::unlinkat(fd_.get(), temporary.constData(), 0);
            fail("Cannot write", where(name), error);
        }
        rename(QFile::decodeName(temporary), name);
    }

    void rename(const QString& from, const QString& to) const {
        if (::renameat(fd_.get(), QFile::encodeName(from).constData(), fd_.get(),
                       QFile::encodeName(to).constData()) != 0)
            fail("Cannot rename", where(from), errno);
    }

    void remove(const QString& name) const {
        if (::unlinkat(fd_.get(), QFile::encodeName(name).constData(), 0) != 0 && errno != ENOENT)
            fail("Cannot remove", where(name), errno);
    }

    std::optional<QByteArray> read(const QString& name) const {
        const Fd fd(::openat(fd_.get(), QFile::encodeName(name).constData(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size > MAX_EVENT_FILE)
            return std::nullopt;
        std::optional<QByteArray> bytes = files::read_up_to(fd.get(), MAX_EVENT_FILE + 1);
        if (bytes && bytes->size() > MAX_EVENT_FILE)
            return std::nullopt;
        return bytes;
    }

    // One delivery at a time: the unit and a hand-started mm-tool notify
    // must not both run a hook for one event.
    void lock() const {
        while (::flock(fd_.get(), LOCK_EX) != 0)
            if (errno != EINTR)
                fail("Cannot lock", path_, errno);
    }

    QString where(const QString& name) const { return path_ + u'/' + name; }

  private:
    static Fd opened(const QString& path, bool create) {
        const QByteArray name = QFile::encodeName(path);
        if (create && ::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
            fail("Cannot make", path, errno);
        Fd fd(::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid() && !create && errno == ENOENT)
            return fd;
        struct stat st {};
        if (!fd.valid() || fstat(fd.get(), &st) != 0)
            fail("Cannot open", path, errno);
        if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
            throw std::runtime_error(
                QStringLiteral("%1 is not used: it is another user's, or others can write it")
                    .arg(path)
                    .toStdString());
        return fd;
    }

    QString path_;
    Fd fd_;
};

QString stem(const QString& name) {
    return name.left(name.lastIndexOf(u'.'));
}

// A spooled event and the hooks that have taken it.
struct Spooled {
    events::Event event;
    QStringList delivered;
};

QByteArray serialised(const Spooled& s) {
    return QJsonDocument(QJsonObject{{"format_version", 1},
                                     {"event", events::to_json(s.event)},
                                     {"delivered", QJsonArray::fromStringList(s.delivered)}})
               .toJson(QJsonDocument::Compact) +
           '\n';
}

std::optional<Spooled> parsed(const QByteArray& bytes) {
    const QJsonObject o = QJsonDocument::fromJson(bytes).object();
    std::optional<events::Event> event = events::from_json(o.value("event").toObject());
    if (o.value("format_version").toInt() != 1 || !event || !o.value("delivered").isArray())
        return std::nullopt;
    Spooled s{*event, {}};
    for (const QJsonValue& name : o.value("delivered").toArray())
        s.delivered << name.toString();
    return s;
}

// Queues `event` under a new name; the oldest events go first when the
// spool is full.
QString queue(const Spool& spool, const events::Event& event, QStringList& warnings) {
    const QStringList held = spool.names();
    for (qsizetype i = 0; i + MAX_EVENTS <= held.size(); ++i) {
        spool.remove(held.at(i));
        warnings << QStringLiteral("the event %1 was dropped: the spool %2 holds %3 events at most")
                        .arg(stem(held.at(i)), spool.path())
                        .arg(MAX_EVENTS);
    }
    // The time first, so names sort as events came; the process id tells
    // two events of one second apart.
    const QString id =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'-")) +
        QString::number(::getpid());
    spool.write(id + QUEUED, serialised({event, {}}));
    return id;
}

// A hook of the folder: a program root alone can change, or why it is
// refused.
struct Hook {
    QString name;
    QString path;
    QString refused;
};

// The hooks to run, in the order of their names. A file that is not
// executable is switched off, as run-parts has it; one that anybody but root
// could change, or reach through a link, is refused, and all of them when
// the folder or one above it is not root's alone.
QList<Hook> hooks_in(const QString& folder) {
    QString why;
    const Fd folder_fd = trust::open_trusted(folder, false, why);
    if (!folder_fd.valid())
        return why.isEmpty() ? QList<Hook>() : QList<Hook>{{folder, folder, why}};
    const Fd listing(::openat(folder_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QList<Hook> hooks;
    for (const QString& name : entries(listing.get(), folder, HOOK_NAME)) {
        struct stat st {};
        if (::fstatat(listing.get(), QFile::encodeName(name).constData(), &st,
                      AT_SYMLINK_NOFOLLOW) != 0 ||
            (S_ISREG(st.st_mode) && !(st.st_mode & S_IXUSR)))
            continue;
        const QString path = folder + u'/' + name;
        QString refused;
        trust::open_trusted(path, true, refused);
        hooks.append({name, path, refused});
    }
    return hooks;
}

QByteArrayList hook_environment(const events::Event& event, const QString& id) {
    const QByteArray path = qgetenv("PATH");
    return events::environment(event, id)
           << "PATH=" + (path.isEmpty() ? QByteArray("/usr/sbin:/usr/bin:/sbin:/bin") : path);
}

// Why a hook's run failed, in one line; empty when it succeeded.
QString failure_of(const process::Result& r) {
    if (!r.failure.isEmpty())
        return r.failure;
    if (r.normal_exit && r.exit_code == 0)
        return {};
    const QStringList said = QString::fromUtf8(r.err).trimmed().split(u'\n', Qt::SkipEmptyParts);
    return (r.normal_exit ? QStringLiteral("exit status %1").arg(r.exit_code)
                          : QStringLiteral("ended by a signal")) +
           (said.isEmpty() ? QString() : QStringLiteral(": ") + commands::bounded(said.last()));
}

// Runs every hook that has not taken the event yet, each alone and within
// its time limit; true when all have it now.
bool deliver(const Spool& spool, const QString& name, Spooled& spooled, const QList<Hook>& hooks,
             const commands::Options& options) {
    const QString id = stem(name);
    const process::Input input{spooled.event.report ? report::compact(*spooled.event.report) + '\n'
                                                    : QByteArray(),
                               hook_environment(spooled.event, id)};
    bool all = true;
    for (const Hook& hook : hooks) {
        if (!hook.refused.isEmpty() || spooled.delivered.contains(hook.name))
            continue;
        const process::Result r = process::run(hook.path, {}, options.hook_timeout_s * 1000, input);
        const QString failure = failure_of(r);
        if (failure.isEmpty()) {
            spooled.delivered << hook.name;
            say(stdout,
                QStringLiteral("the %1 event %2 was given to %3")
                    .arg(report::name_in(events::KINDS, spooled.event.kind), id, hook.path));
        } else {
            all = false;
            say(stderr, QStringLiteral("the hook %1 failed on the event %2 (%3); it is tried "
                                       "again at the next check")
                            .arg(hook.path, id, failure));
        }
    }
    if (all)
        spool.remove(name);
    else {
        // Rewritten in place, then one rename: a check that puts it back
        // meanwhile finds either name, never neither.
        spool.write(name, serialised(spooled));
        spool.rename(name, id + PENDING);
    }
    return all;
}

int deliver_all(const commands::Options& options) {
    const Spool spool(beside(options.report), false);
    if (!spool.valid())
        return 0;
    spool.lock();
    const QList<Hook> hooks = hooks_in(options.hooks);
    int status = 0;
    for (const Hook& hook : hooks)
        if (!hook.refused.isEmpty()) {
            say(stderr, QStringLiteral("the hook %1 is refused: %2").arg(hook.path, hook.refused));
            status = report::OUTPUT;
        }
    for (const QString& name : spool.names(QUEUED)) {
        const std::optional<QByteArray> bytes = spool.read(name);
        std::optional<Spooled> spooled = bytes ? parsed(*bytes) : std::nullopt;
        if (!spooled) {
            // Set aside, so that the path unit is not started again for it.
            spool.rename(name, stem(name) + UNREADABLE);
            say(stderr, QStringLiteral("%1 is not an event and was set aside as %2")
                            .arg(spool.where(name), stem(name) + UNREADABLE));
            status = report::OUTPUT;
        } else if (!deliver(spool, name, *spooled, hooks, options)) {
            status = report::OUTPUT;
        }
    }
    return status;
}

int send_test(const commands::Options& options) {
    QString error;
    const std::optional<report::Report> kept = report::read_kept(options.report, error);
    const Spool spool(beside(options.report), true);
    QStringList warnings;
    const QString id = queue(spool, events::test(QDateTime::currentDateTimeUtc(), kept), warnings);
    for (const QString& warning : warnings)
        say(stderr, warning);
    say(stdout, QStringLiteral("the test event %1 is queued in %2; mm-check-notify.service gives "
                               "it to the hooks (journalctl -u mm-check-notify)")
                    .arg(id, spool.path()));
    return 0;
}

} // namespace

QString beside(const QString& report_path) {
    return QFileInfo(report_path).absolutePath() + QStringLiteral("/events");
}

void after_check(const QString& spool_path, const std::optional<events::Event>& event,
                 QStringList& warnings) {
    const Spool spool(spool_path, true);
    for (const QString& name : spool.names(PENDING))
        spool.rename(name, stem(name) + QUEUED);
    if (event)
        queue(spool, *event, warnings);
}

int command(const commands::Options& options) {
    try {
        return options.test ? send_test(options) : deliver_all(options);
    } catch (const std::exception& e) {
        say(stderr, QString::fromUtf8(e.what()));
        return report::OUTPUT;
    }
}

} // namespace notify
