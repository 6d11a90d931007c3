#include "core/log_mask.h"

#include "core/errors.h"
#include "core/keys.h"
#include "core/modules.h"
#include "core/text.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zk {

namespace {

// Words that mark a secret wherever they stand in a name, in folded form
// (lower case, no '-' or '_'). A bare "key" is no secret (the calculator's own
// key field, component_key, group_key): only the keys that say so are.
constexpr std::string_view kSecretWords[] = {
    "pass", "pwd", "secret", "token", "auth", "credential", "cookie", "session", "bearer",
    "apikey", "privatekey", "accesskey", "sshkey", "signingkey", "encryptionkey", "masterkey"};

// Names too short to look for inside others ("spinbox", "ping", "considerate"):
// secret only as the whole folded name.
constexpr std::string_view kSecretNames[] = {"pin", "sid", "otp", "jwt"};

// Chinese words that mark a secret wherever they stand (password, pass
// phrase, token, key in its two spellings).
constexpr std::u32string_view kSecretWordsZh[] = {U"密码", U"口令", U"令牌", U"密钥", U"秘钥"};

// The last word of a name that counts or measures something: such a value
// is no secret, whatever the words before it ("session_count", "tokenTotal").
constexpr std::string_view kCounterWords[] = {"count", "counts", "total", "num", "number", "length"};

// The first letters of the words, as a table: most characters of a name
// start none and are passed over with one look-up.
struct FirstLetters {
    bool starts[256] = {};
    constexpr FirstLetters() {
        for (std::string_view word : kSecretWords)
            starts[static_cast<unsigned char>(word[0])] = true;
    }
};
constexpr FirstLetters kFirstLetters;

// `folded`: lower-case ASCII, separators dropped; any other character stands
// as a byte >= 0x80, which no word holds.
bool holds_secret_word(std::string_view folded) {
    for (std::string_view name : kSecretNames)
        if (folded == name)
            return true;
    const std::size_t n = folded.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = folded[i];
        if (!kFirstLetters.starts[static_cast<unsigned char>(c)])
            continue;
        for (std::string_view word : kSecretWords)
            if (word[0] == c && n - i >= word.size() &&
                std::memcmp(folded.data() + i + 1, word.data() + 1, word.size() - 1) == 0)
                return true;
    }
    return false;
}

// The shortest name that can be a secret: "密码" (an ASCII one: "pin").
constexpr Py_ssize_t kShortestName = 2;
constexpr Py_ssize_t kShortestAsciiName = 3;

bool is_separator(Py_UCS4 c) { return c == '-' || c == '_'; }
bool is_ascii_lower(Py_UCS4 c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(Py_UCS4 c) { return c >= 'A' && c <= 'Z'; }

char folded_ascii(Py_UCS4 c) {
    if (c >= 0x80)
        return '\x80';
    return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
}

// Whether the name's last word, after its last '-' or '_' or from a capital
// that follows a small letter ("sessionCount"), is a counter word and not
// the whole name.
template <class Char>
bool ends_in_counter(const Char *name, Py_ssize_t n) {
    Py_ssize_t start = n - 1;
    while (start > 0 && !is_separator(static_cast<Py_UCS4>(name[start - 1])) &&
           !(is_ascii_upper(static_cast<Py_UCS4>(name[start])) && is_ascii_lower(static_cast<Py_UCS4>(name[start - 1]))))
        --start;
    if (start <= 0)
        return false;
    std::string word;
    for (Py_ssize_t i = start; i < n; ++i)
        word.push_back(folded_ascii(static_cast<Py_UCS4>(name[i])));
    for (std::string_view counter : kCounterWords)
        if (word == counter)
            return true;
    return false;
}

bool ascii_names_a_secret(const char *data, Py_ssize_t size) {
    if (ends_in_counter(data, size))
        return false;
    char small[64];
    std::string large;
    char *out = small;
    if (size > static_cast<Py_ssize_t>(sizeof small)) {
        large.resize(static_cast<std::size_t>(size));
        out = large.data();
    }
    const char *end = data + size;
    std::size_t used = 0;
    for (const char *at = data; at != end; ++at) {
        const char c = *at;
        if (c != '-' && c != '_')
            out[used++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return holds_secret_word(std::string_view(out, used));
}

std::u32string ucs4_of(nb::handle text) {
    Py_UCS4 *chars = PyUnicode_AsUCS4Copy(text.ptr());
    if (!chars)
        rethrow();
    std::u32string out(reinterpret_cast<char32_t *>(chars), static_cast<std::size_t>(PyUnicode_GetLength(text.ptr())));
    PyMem_Free(chars);
    return out;
}

// Verdicts on ASCII names met before: replies carry the same names again and
// again, and a look-up by the str's own (cached) hash and one comparison cost
// less than reading the name. Direct-mapped; only bytes are kept, no Python
// object. Every caller holds the GIL, so the table needs no lock of its own.
struct Verdict {
    Py_hash_t hash = 0;
    unsigned char size = 0;  // 0: empty (shorter names never get here)
    bool secret = false;
    char text[46] = {};
};
Verdict verdicts[512];

// str's own hash, cached in the object: a subclass's __hash__ is not run.
Py_hash_t str_hash(PyObject *key) {
    static const auto hash = reinterpret_cast<hashfunc>(PyType_GetSlot(&PyUnicode_Type, Py_tp_hash));
    return hash(key);
}

Verdict *verdict_slot(Py_hash_t hash) {
    return &verdicts[static_cast<std::size_t>(hash) % (sizeof verdicts / sizeof verdicts[0])];
}

// The verdict on the name `data` (ASCII, `size` bytes) when it was met
// before; null when not.
const bool *known_verdict(Py_hash_t hash, const char *data, Py_ssize_t size) {
    const Verdict *slot = verdict_slot(hash);
    if (slot->hash == hash && slot->size == size && std::memcmp(slot->text, data, static_cast<std::size_t>(size)) == 0)
        return &slot->secret;
    return nullptr;
}

void remember_verdict(Py_hash_t hash, const char *data, Py_ssize_t size, bool secret) {
    if (size > static_cast<Py_ssize_t>(sizeof Verdict::text))
        return;
    Verdict *slot = verdict_slot(hash);
    slot->hash = hash;
    slot->size = static_cast<unsigned char>(size);
    slot->secret = secret;
    std::memcpy(slot->text, data, static_cast<std::size_t>(size));
}

// Keys that are not plain ASCII: str.casefold of the str type itself (a
// subclass cannot change it), so that "Paßword" reads as "password".
bool non_ascii_names_a_secret(nb::handle key) {
    std::u32string name = ucs4_of(key);
    if (ends_in_counter(name.data(), static_cast<Py_ssize_t>(name.size())))
        return false;
    nb::object folded_key =
        checked(PyObject_CallMethod(reinterpret_cast<PyObject *>(&PyUnicode_Type), "casefold", "O", key.ptr()));
    std::u32string folded;
    std::string ascii;
    for (char32_t c : ucs4_of(folded_key))
        if (!is_separator(c)) {
            folded.push_back(c);
            ascii.push_back(folded_ascii(c));
        }
    for (std::u32string_view word : kSecretWordsZh)
        if (folded.find(word) != std::u32string::npos)
            return true;
    return holds_secret_word(ascii);
}

// ---- URLs in text -------------------------------------------------------------

using Span = std::pair<Py_ssize_t, Py_ssize_t>;  // [begin, end) of a text

bool is_ascii_letter(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(Py_UCS4 c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where a URL written inside a text stops: white space, quotes, angle
// brackets, and the CJK and full-width punctuation that ends a sentence
// around it (so "…?token=x，完成" masks "x" only).
bool ends_url(Py_UCS4 c) {
    return c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || c == 0x85 ||
           c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
           c == 0x202f || c == 0x205f || (c >= 0x3000 && c <= 0x303f) || (c >= 0xff00 && c <= 0xff65);
}

class UrlScan {
public:
    UrlScan(nb::handle text, const Py_UCS4 *chars, Py_ssize_t n) : text_(text), c_(chars), n_(n) {}

    // Spans of the text to write as the mask, in order.
    std::vector<Span> spans() {
        Py_ssize_t from = 0;
        while (from < n_) {
            Py_ssize_t sep = find_separator(from);
            if (sep < 0)
                break;
            Py_ssize_t start = sep;
            while (start > 0 && is_scheme_char(c_[start - 1]))
                --start;
            while (start < sep && !is_ascii_letter(c_[start]))  // a scheme begins with a letter
                ++start;
            Py_ssize_t end = sep + 3;
            while (end < n_ && !ends_url(c_[end]))
                ++end;
            if (start < sep)
                url(sep + 3, end);
            from = end > sep + 3 ? end : sep + 3;
        }
        return std::move(spans_);
    }

private:
    Py_ssize_t find_separator(Py_ssize_t from) const {
        for (Py_ssize_t i = from; i + 2 < n_; ++i)
            if (c_[i] == ':' && c_[i + 1] == '/' && c_[i + 2] == '/')
                return i;
        return -1;
    }

    Py_ssize_t find(Py_UCS4 c, Py_ssize_t begin, Py_ssize_t end) const {
        for (Py_ssize_t i = begin; i < end; ++i)
            if (c_[i] == c)
                return i;
        return -1;
    }

    void url(Py_ssize_t authority, Py_ssize_t end) {
        Py_ssize_t auth_end = authority;
        while (auth_end < end && c_[auth_end] != '/' && c_[auth_end] != '?' && c_[auth_end] != '#' &&
               c_[auth_end] != '\\')
            ++auth_end;
        // User-info runs to the last '@' of the authority; its password from its first ':'.
        Py_ssize_t at = -1;
        for (Py_ssize_t i = authority; i < auth_end; ++i)
            if (c_[i] == '@')
                at = i;
        if (at >= 0) {
            Py_ssize_t colon = find(':', authority, at);
            if (colon >= 0 && colon + 1 < at)
                spans_.push_back({colon + 1, at});
        }
        Py_ssize_t hash = find('#', auth_end, end);
        Py_ssize_t query = find('?', auth_end, hash < 0 ? end : hash);
        if (query >= 0)
            parameters(query + 1, hash < 0 ? end : hash);
        if (hash >= 0)  // a fragment may carry parameters too (access_token=...)
            parameters(hash + 1, end);
    }

    void parameters(Py_ssize_t begin, Py_ssize_t end) {
        Py_ssize_t piece = begin;
        while (piece < end) {
            Py_ssize_t stop = piece;
            while (stop < end && c_[stop] != '&' && c_[stop] != ';')
                ++stop;
            Py_ssize_t eq = find('=', piece, stop);
            if (eq > piece && eq + 1 < stop && parameter_names_a_secret(piece, eq))
                spans_.push_back({eq + 1, stop});
            piece = stop + 1;
        }
    }

    bool parameter_names_a_secret(Py_ssize_t begin, Py_ssize_t end) {
        nb::object name = checked(PyUnicode_Substring(text_.ptr(), begin, end));
        if (find('%', begin, end) >= 0 || find('+', begin, end) >= 0)
            name = module_attr("urllib.parse", "unquote_plus")(name);
        return names_a_secret(name);
    }

    nb::handle text_;
    const Py_UCS4 *c_;
    Py_ssize_t n_;
    std::vector<Span> spans_;
};

// The text with the credentials of its URLs masked; the text itself when it
// has none.
nb::object masked_text(nb::handle text) {
    Py_UCS4 *chars = PyUnicode_AsUCS4Copy(text.ptr());
    if (!chars)
        rethrow();
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    std::vector<Span> spans;
    try {
        spans = UrlScan(text, chars, n).spans();
    } catch (...) {
        PyMem_Free(chars);
        throw;
    }
    // A value that shows the mask already stays as it is.
    bool changes = false;
    for (const Span &span : spans) {
        Py_ssize_t len = span.second - span.first;
        if (len != 3 || chars[span.first] != '*' || chars[span.first + 1] != '*' || chars[span.first + 2] != '*')
            changes = true;
    }
    PyMem_Free(chars);
    if (!changes)
        return nb::borrow(text);
    nb::list pieces;
    Py_ssize_t at = 0;
    for (const Span &span : spans) {
        pieces.append(checked(PyUnicode_Substring(text.ptr(), at, span.first)));
        pieces.append(make_str(kLogMask));
        at = span.second;
    }
    pieces.append(checked(PyUnicode_Substring(text.ptr(), at, n)));
    return checked(PyUnicode_Join(make_str("").ptr(), pieces.ptr()));
}

// A text that may hold a URL: it has "://" after at least one letter.
bool may_hold_url(PyObject *text) {
    Py_ssize_t n = PyUnicode_GetLength(text);
    if (n < 4)
        return false;
    // Most texts have no ':' at all, and a one-character search is the cheap one.
    Py_ssize_t colon = PyUnicode_FindChar(text, ':', 1, n - 2, 1);
    if (colon == -1)
        return false;
    Py_ssize_t found = colon == -2 ? -2 : PyUnicode_Find(text, key("://").ptr(), colon, n, 1);
    if (found == -2)
        rethrow();
    return found >= 0;
}

// ---- records ------------------------------------------------------------------------

class LogMask {
public:
    LogMask() { path_.reserve(16); }

    nb::object masked(nb::handle value) {
        if (!needs_mask(value))
            return nb::borrow(value);
        PyObject *v = value.ptr();
        if (PyUnicode_Check(v))
            return masked_text(value);
        Open open(*this, v);
        return PyDict_Check(v) ? masked_dict(value) : masked_items(value);
    }

private:
    // The path of containers being walked, for the encoder's cycle error.
    class Open {
    public:
        Open(LogMask &mask, PyObject *v) : mask_(mask), guard_(" while masking a log record") {
            for (PyObject *open : mask_.path_)
                if (open == v)
                    raise_value_error({"Circular reference detected"});
            mask_.path_.push_back(v);
        }
        ~Open() { mask_.path_.pop_back(); }

    private:
        LogMask &mask_;
        RecursionGuard guard_;
    };

    // Whether anything in `value` may need masking: a look that copies
    // nothing, so that the common record costs one walk. Texts holding "://"
    // count (the copy then finds out). Containers are held while walked;
    // scalars are only looked at, and no Python code runs meanwhile.
    bool needs_mask(nb::handle value) {
        PyObject *v = value.ptr();
        // The exact JSON types first: no call needed to tell them.
        if (Py_IS_TYPE(v, &PyUnicode_Type))
            return may_hold_url(v);
        if (v == Py_None || Py_IS_TYPE(v, &PyLong_Type) || Py_IS_TYPE(v, &PyFloat_Type) || Py_IS_TYPE(v, &PyBool_Type))
            return false;
        if (PyUnicode_Check(v))
            return may_hold_url(v);
        if (PyDict_Check(v)) {
            if (PyDict_Size(v) == 0)
                return false;
            Open open(*this, v);
            Py_ssize_t pos = 0;
            PyObject *k, *item;
            while (PyDict_Next(v, &pos, &k, &item))
                if (names_a_secret(k) || item_needs_mask(item))
                    return true;
            return false;
        }
        bool is_list = PyList_Check(v);
        if ((!is_list && !PyTuple_Check(v)) || (is_list ? PyList_Size(v) : PyTuple_Size(v)) == 0)
            return false;
        Open open(*this, v);
        for (Py_ssize_t i = 0; i < (is_list ? PyList_Size(v) : PyTuple_Size(v)); ++i)
            if (item_needs_mask(is_list ? PyList_GetItem(v, i) : PyTuple_GetItem(v, i)))
                return true;
        return false;
    }

    // An item of a container being walked (borrowed): held while looked into.
    bool item_needs_mask(PyObject *item) {
        if (Py_IS_TYPE(item, &PyUnicode_Type))
            return may_hold_url(item);
        if (item == Py_None || Py_IS_TYPE(item, &PyLong_Type) || Py_IS_TYPE(item, &PyFloat_Type) ||
            Py_IS_TYPE(item, &PyBool_Type))
            return false;
        return needs_mask(nb::borrow(item));
    }

    nb::object masked_dict(nb::handle value) {
        // The items are taken first and held: a key's hash may run Python code.
        nb::list items = nb::steal<nb::list>(checked(PyDict_Items(value.ptr())).release());
        nb::dict out;
        Py_ssize_t n = PyList_Size(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object pair = nb::borrow(PyList_GetItem(items.ptr(), i));
            nb::object key = nb::borrow(PyTuple_GetItem(pair.ptr(), 0));
            nb::object item = nb::borrow(PyTuple_GetItem(pair.ptr(), 1));
            out[key] = names_a_secret(key) ? nb::object(make_str(kLogMask)) : masked(item);
        }
        return std::move(out);
    }

    nb::object masked_items(nb::handle value) {
        nb::list items = nb::steal<nb::list>(checked(PySequence_List(value.ptr())).release());
        nb::list out;
        Py_ssize_t n = PyList_Size(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            out.append(masked(nb::borrow(PyList_GetItem(items.ptr(), i))));
        return std::move(out);
    }

    std::vector<PyObject *> path_;
};

}  // namespace

bool names_a_secret(nb::handle key) {
    PyObject *k = key.ptr();
    if (!Py_IS_TYPE(k, &PyUnicode_Type) && !PyUnicode_Check(k))
        return false;
    // Case folding never shortens a text (it may lengthen one: "ß" is "ss").
    Py_ssize_t length = PyUnicode_GetLength(k);
    if (length < kShortestName)
        return false;
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(k, &size);
    if (!data) {
        PyErr_Clear();  // a lone surrogate: read as characters
        return non_ascii_names_a_secret(key);
    }
    if (size != length)
        return non_ascii_names_a_secret(key);
    if (size < kShortestAsciiName)
        return false;
    Py_hash_t hash = str_hash(k);
    if (hash == -1)
        rethrow();
    if (const bool *known = known_verdict(hash, data, size))
        return *known;
    bool secret = ascii_names_a_secret(data, size);
    remember_verdict(hash, data, size, secret);
    return secret;
}

nb::object masked_for_log(nb::handle record) { return LogMask().masked(record); }

bool log_hub_is_idle(nb::handle hub) {
    for (const char *name : {"_hooks", "_sinks"}) {
        nb::object items = nb::getattr(hub, name, nb::none());
        if (!PyList_CheckExact(items.ptr()) || PyList_Size(items.ptr()) != 0)
            return false;
    }
    return true;
}

}  // namespace zk
