// The link's file reading fed scripted module replies, one per piece sent.
// The input is a run of replies, each a two-byte big-endian length (taken
// modulo 501, an exchange never returns more than 500 bytes) and its bytes.
#include "link/backend_mm.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

class ScriptedModule {
  public:
    ScriptedModule(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    QString reply(const QByteArray& piece) {
        sent_.append(piece);
        if (size_ - at_ < 2)
            return {};
        const std::size_t length =
            std::min<std::size_t>((data_[at_] << 8 | data_[at_ + 1]) % 501, size_ - at_ - 2);
        const QByteArray bytes(reinterpret_cast<const char*>(data_ + at_ + 2), qsizetype(length));
        at_ += 2 + length;
        return QString::fromLatin1(bytes.toHex());
    }
    const QList<QByteArray>& sent() const { return sent_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    QList<QByteArray> sent_;
};

// The pieces are always cut as the commands require: SELECT FILE header and
// identifier, GET RESPONSE header and length, then per chunk READ BINARY's
// class and instruction, its offset and its length.
void require_pieces_in_order(const QList<QByteArray>& sent, const QList<QString>& replies) {
    const QList<QByteArray> opening = {QByteArray::fromHex("00a4000002"),
                                       QByteArray::fromHex("ef01"),
                                       QByteArray::fromHex("00c00000")};
    for (qsizetype i = 0; i < sent.size() && i < 3; ++i)
        require(sent.at(i) == opening.at(i));
    if (sent.size() > 3)
        require(sent.at(3) == QByteArray::fromHex(replies.at(1).right(2).toLatin1()));
    for (qsizetype i = 4; i < sent.size(); ++i) {
        const qsizetype k = (i - 4) / 3;
        const QByteArray& piece = sent.at(i);
        switch ((i - 4) % 3) {
        case 0:
            require(piece == QByteArray::fromHex("00b0"));
            break;
        case 1:
            require(piece.size() == 2 && (uchar(piece[0]) << 8 | uchar(piece[1])) == 64 * k);
            break;
        default:
            require(piece.size() == 1 && uchar(piece[0]) >= 1 && uchar(piece[0]) <= 64);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ScriptedModule module(data, size);
    QList<QString> replies;
    try {
        const QString text =
            backend_mm::detail::read_file_over("EF01", [&](const QByteArray& piece) {
                replies.append(module.reply(piece));
                return replies.last();
            }).text;
        require(text == text.trimmed());
    } catch (const std::runtime_error&) {
        // A reply that cannot be read ends the read with an error.
    }
    require_pieces_in_order(module.sent(), replies);
    return 0;
}
