// What a log record may show: the one rule for every structured record that
// either client program or the log hub writes to a log file.
//
// - The value under a map key named like a secret is written as the mask.
// - Inside any text value, every URL ("scheme://...") shows neither the
//   password of its user-info nor the values of its query (or fragment)
//   parameters named like a secret.
// Free text that is no record (an operation line, a display typed out) is
// never read for secrets: the callers pass records only.
#pragma once

#include <nanobind/nanobind.h>

namespace zk {
namespace nb = nanobind;

// The text a masked value is written as.
inline constexpr const char *kLogMask = "***";

// Whether a map key names a secret: a str whose case-folded form, with '-'
// and '_' dropped (so "x-api-key", "privateKey" and "private_key" read
// alike), contains one of pass, pwd, secret, token, auth, credential, cookie,
// session, bearer, apikey, privatekey, accesskey, sshkey, signingkey,
// encryptionkey, masterkey, or one of 密码, 口令, 令牌, 密钥, 秘钥; or is
// exactly pin, sid, otp or jwt (too short to look for inside a name: "spinbox",
// "ping"). A contains-match, so in doubt a value is masked: "passport" and
// "author" are too. "key" alone is no secret (the calculator's own key field,
// component_key, group_key), and neither is a name whose last word is a counter
// (count, counts, total, num, number, length): "session_count", "tokenTotal".
bool names_a_secret(nb::handle key);

// `record` as a log may show it: the very object when nothing in it needs
// masking (nothing copied), else a copy in which maps and lists on the way
// to a masked value are new (a tuple becomes a list, as in its JSON form)
// and everything else is shared. The caller's objects are never changed. A
// container met again inside itself raises ValueError, as the JSON encoder
// would.
nb::object masked_for_log(nb::handle record);

// Whether a LogHub has neither hooks nor sinks, so that it drops every line
// it is given and a record for it needs no masking. Anything that is not
// plainly such a hub answers no.
bool log_hub_is_idle(nb::handle hub);

// The text `hub` is given for `record`, whose one-line JSON text is `text`:
// `text` itself when nothing in the record needs masking (or the hub drops
// it anyway), else `encode` of the masked copy.
template <class Encode>
nb::object log_text(nb::handle hub, nb::handle record, nb::handle text, Encode &&encode) {
    if (log_hub_is_idle(hub))
        return nb::borrow(text);
    nb::object shown = masked_for_log(record);
    return shown.is(record) ? nb::borrow(text) : nb::object(encode(shown));
}

}  // namespace zk
