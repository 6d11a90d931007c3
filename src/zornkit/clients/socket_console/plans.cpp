// zornkit.socket_console: test plan files and the plan runner.
#include "console.h"

namespace zk::socket_console {

// ---- test plan files -------------------------------------------------------------------

namespace {

// str.isspace() of one character, from the interpreter's own tables.
// Called only at the ends of a line, so a call per character costs little.
bool is_space(char32_t c) { return zk::is_space(zk::checked(PyUnicode_FromOrdinal((int) c))); }

std::u32string to_u32(nb::handle s) {
    zk::require_str(s, "src");
    Py_UCS4 *buf = PyUnicode_AsUCS4Copy(s.ptr());
    if (!buf)
        zk::rethrow();
    std::u32string out(reinterpret_cast<char32_t *>(buf), (size_t) PyUnicode_GetLength(s.ptr()));
    PyMem_Free(buf);
    return out;
}

nb::str from_u32(const std::u32string &s) {
    // Explicit byte order: a leading U+FEFF is text here, not a byte-order mark.
    int order = 0;
    const uint16_t probe = 1;
    order = *reinterpret_cast<const uint8_t *>(&probe) == 1 ? -1 : 1;
    return nb::steal<nb::str>(zk::checked(PyUnicode_DecodeUTF32(reinterpret_cast<const char *>(s.data()),
                                                                (Py_ssize_t) (s.size() * 4), "surrogatepass",
                                                                &order))
                                  .release());
}

// String tracking shared by both passes: a quote opens a string that the same
// character closes; a backslash inside escapes the next character.
struct QuoteState {
    char32_t quote = 0;
    bool escape = false;
    void inside(char32_t c) {
        if (escape)
            escape = false;
        else if (c == U'\\')
            escape = true;
        else if (c == quote)
            quote = 0;
    }
    void outside(char32_t c) {
        if (c == U'"' || c == U'\'')
            quote = c;
    }
};

}  // namespace

nb::str strip_json_comments(nb::handle src) {
    std::u32string text = to_u32(src);
    // Lines break at LF, CR, CR LF and the control separators VT, FF and
    // U+001C..U+001E, which JSON strings cannot hold as they stand; NEL, LS and
    // PS are text, since they may sit inside JSON strings.
    auto is_break = [](char32_t c) {
        return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E);
    };
    std::vector<std::u32string> lines;
    std::u32string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (is_break(c)) {
            lines.push_back(cur);
            cur.clear();
            if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n')
                ++i;
        } else {
            cur.push_back(c);
        }
    }
    lines.push_back(cur);  // the text after the last break (empty after a final break)
    if (!text.empty() && is_break(text.back()))
        lines.pop_back();  // splitlines() gives no empty last line after a final break

    std::u32string out;
    bool first = true;
    for (const std::u32string &line : lines) {
        size_t lead = 0;
        while (lead < line.size() && is_space(line[lead]))
            ++lead;
        if (line.compare(lead, 2, U"//") == 0 || (lead < line.size() && line[lead] == U'#'))
            continue;
        std::u32string buf;
        QuoteState q;
        for (size_t i = 0; i < line.size(); ++i) {
            char32_t c = line[i];
            if (!q.quote) {
                if (c == U'/' && i + 1 < line.size() && line[i + 1] == U'/')
                    break;
                buf.push_back(c);
                q.outside(c);
            } else {
                buf.push_back(c);
                q.inside(c);
            }
        }
        while (!buf.empty() && is_space(buf.back()))
            buf.pop_back();
        if (!first)
            out.push_back(U'\n');
        out += buf;
        first = false;
    }
    return from_u32(out);
}

nb::str strip_block_comments(nb::handle src) {
    std::u32string text = to_u32(src), out;
    QuoteState q;
    size_t i = 0;
    while (i < text.size()) {
        char32_t c = text[i];
        if (!q.quote) {
            if (c == U'/' && i + 1 < text.size() && text[i + 1] == U'*') {
                size_t end = text.find(U"*/", i + 2);
                if (end == std::u32string::npos)
                    break;
                i = end + 2;
                continue;
            }
            out.push_back(c);
            q.outside(c);
        } else {
            out.push_back(c);
            q.inside(c);
        }
        ++i;
    }
    return from_u32(out);
}

namespace {

// int() of a JSON number: one longer than the interpreter turns into an int
// is refused in the plan's own words, not the interpreter's.
nb::object plan_int(nb::handle token) {
    Py_ssize_t digits = zk::text_length(token) - (zk::starts_with(token, "-") ? 1 : 0);
    Py_ssize_t limit = nb::cast<Py_ssize_t>(zk::module_attr("sys", "get_int_max_str_digits")());
    if (limit > 0 && digits > limit)
        zk::raise_value_error({"测试 JSON 含过长的整数: ", digits, " 位（最多 ", limit, " 位）"});
    return zk::to_int(token);
}

}  // namespace

nb::object load_test_plan(nb::handle path_arg) {
    nb::object path = zk::module_attr("pathlib", "Path")(path_arg);
    if (!zk::truthy(path.attr("is_file")()))
        zk::raise_file_not_found({"找不到测试 JSON: ", zk::text_form(path_arg)});
    nb::object content = zk::read_text_file_as_written(path);
    nb::object plain = strip_block_comments(strip_json_comments(content));
    nb::object plan = zk::module_attr("json", "loads")(plain, nb::arg("parse_int") = nb::cpp_function(&plan_int));
    if (!PyDict_Check(plan.ptr()))
        zk::raise_value_error("测试 JSON 根必须是 object");
    nb::object actions = zk::lookup(plan, "actions");
    if (!actions.ptr() || !PyList_Check(actions.ptr()))
        zk::raise_value_error("测试 JSON 必须有 actions 数组");
    return plan;
}

nb::object default_test_json_path() {
    return mod_attr.cached("_default_test_json_cache", [] { return mod_attr("default_test_inputs_path")(); });
}

// ---- test plan runner ----------------------------------------------------------------------

namespace {

// str(value).strip().lower(): the action type word as written, case folded.
nb::object type_word(nb::handle value) { return zk::trimmed_text(value).attr("lower")(); }

// Members of an action in its own order, without `type`, the private members
// ("_"-prefixed) and the names in `skip`.
void copy_fields(nb::handle act, nb::dict &out, const char *skip) {
    zk::for_each_entry(act, [&](nb::handle k, nb::handle v) {
        if (zk::is_text(k, "type") || (skip && zk::is_text(k, skip)) || zk::starts_with(k, "_"))
            return;
        out[k] = v;
    });
}

// A decimal whole number as int() reads it from text: blanks around, a sign.
bool is_signed_digits(nb::handle text) {
    nb::str s = zk::stripped(text);
    if (zk::starts_with(s, "-") || zk::starts_with(s, "+"))
        s = nb::borrow<nb::str>(s[nb::slice((Py_ssize_t) 1, zk::text_length(s), (Py_ssize_t) 1)]);
    return zk::is_decimal_digits(s);
}

// The longest sleep step, about 31 years: the interpreter's waits end at the
// monotonic clock's reading plus the wait in nanoseconds, which must fit 64 bits.
constexpr long long kMaxSleepMillis = 1000000000000LL;

// The whole milliseconds of a sleep step. A string must spell a whole number (the
// conversion's own error says why not); a value of no number type (null, a list,
// an object) fails the conversion with its type error, which passes the runner.
// A number that is not finite, or a longer wait than kMaxSleepMillis, is refused
// here, so that the step ends the plan as an invalid action instead of failing
// in the wait.
nb::object sleep_millis(nb::handle value, const char *field) {
    nb::int_ limit(kMaxSleepMillis);
    nb::object millis;
    try {
        millis = zk::to_int(value);
    } catch (const nb::python_error &e) {
        // A string of digits fails only for being longer than int() takes: too long a wait.
        if (PyUnicode_Check(value.ptr()) && e.matches(PyExc_ValueError) && !is_signed_digits(value))
            throw;
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError))
            throw;
    }
    if (!millis.is_valid() || millis > limit)
        zk::raise_value_error(
            {field, " 必须是不超过 ", zk::text_form(limit), " 的有限毫秒数，收到: ", zk::clipped(debug_form(value), 40)});
    return millis;
}

}  // namespace

nb::str action_human_note(nb::handle act) {
    zk::require_dict(act, "act");
    for (const char *key : {"_说明", "_comment", "comment"}) {
        nb::object v = zk::lookup(act, key);
        if (!zk::is_empty(v))
            return nb::borrow<nb::str>(zk::text_form(v).attr("strip")());
    }
    return zk::make_str("");
}

nb::tuple json_action_to_kind_body(nb::handle act) {
    zk::require_dict(act, "act");
    nb::object raw_type = zk::lookup(act, "type");
    nb::object type_value = raw_type.ptr() ? nb::borrow(raw_type) : nb::none();
    nb::object t = type_word(type_value);

    if (zk::is_any_text(t, {"comment", "noop", "skip"}))
        return request("noop", nb::dict());
    if (zk::is_any_text(t, {"sleep", "delay_ms"})) {
        const char *field = "ms";
        nb::object ms = zk::lookup(act, field);
        if (!ms.ptr())
            ms = zk::lookup(act, field = "delay_ms");
        nb::object millis = ms.ptr() ? sleep_millis(ms, field) : nb::int_(0);
        if (millis < nb::int_(0))
            millis = nb::int_(0);
        // Python's int / int: exact for any whole number that fits a float.
        return request("sleep", zk::checked(PyNumber_TrueDivide(millis.ptr(), nb::int_(1000).ptr())));
    }
    for (const char *plain : {"ping", "display", "gui", "reset"})
        if (zk::is_text(t, plain))
            return request(plain, nb::dict());
    if (zk::is_any_text(t, {"display_stream", "stream"}))
        return request("display_stream", nb::dict());
    if (zk::is_any_text(t, {"set_by_id", "setid"})) {
        nb::object patches = zk::lookup(act, "patches");
        nb::object list = patches.ptr() ? nb::borrow(patches) : nb::none();
        nb::object id = zk::lookup(act, "id");
        if (list.is_none() && id.ptr() && PyUnicode_Check(id.ptr())) {
            nb::object trimmed = nb::borrow(id).attr("strip")();
            if (zk::truthy(trimmed)) {
                nb::object value = zk::lookup(act, "value");
                return request("set_by_id", one_patch(trimmed, value.ptr() ? value : nb::none()));
            }
        }
        if (!PyList_Check(list.ptr()) || PyList_Size(list.ptr()) == 0)
            zk::raise_value_error("set_by_id 需要 patches 数组，或同时提供 id 与 value");
        nb::dict body;
        body["patches"] = list;
        return request("set_by_id", body);
    }
    if (zk::is_any_text(t, {"merge_components", "components"})) {
        nb::dict body;
        copy_fields(act, body, nullptr);
        if (nb::len(body) == 0)
            zk::raise_value_error("merge_components 需要至少一个组件字段（如 paned_sash、menubutton_pick）");
        return request("merge_components", body);
    }
    if (zk::is_any_text(t, {"engine_invoke", "engine"})) {
        nb::object m = zk::lookup(act, "method");
        nb::object method = m.ptr() ? zk::text_form(m).attr("strip")() : nb::object(zk::make_str(""));
        if (!zk::truthy(method))
            zk::raise_value_error("engine_invoke 需要非空 method（press | merge_components | reset_all）");
        nb::dict body;
        body["method"] = method;
        copy_fields(act, body, "method");
        return request("engine_invoke", body);
    }
    if (zk::is_text(t, "press")) {
        nb::object key = zk::lookup(act, "key");
        nb::object trimmed;
        if (key.ptr() && PyUnicode_Check(key.ptr()))
            trimmed = nb::borrow(key).attr("strip")();
        if (!trimmed.is_valid() || !zk::truthy(trimmed))
            zk::raise_value_error("press 动作需要非空字符串 key");
        nb::dict body;
        body["key"] = trimmed;
        return request("press", body);
    }
    if (zk::is_text(t, "sequence")) {
        nb::object keys = zk::lookup(act, "keys");
        if (!keys.ptr() || !PyList_Check(keys.ptr()) || PyList_Size(keys.ptr()) == 0)
            zk::raise_value_error("sequence 动作需要非空 keys 数组");
        zk::for_each_in_list(keys, [&](nb::handle k) {
            if (!PyUnicode_Check(k.ptr()))
                zk::raise_value_error("sequence.keys 必须全是字符串");
        });
        nb::dict body;
        body["keys"] = keys;
        return request("sequence", body);
    }
    zk::raise_value_error({"未知 type: ", debug_form(type_value)});
}

bool run_test_json(nb::handle ws, nb::handle path) {
    nb::object plan = load_test_plan(path);
    nb::object note = zk::lookup(plan, "_文件说明");
    if (zk::is_empty(note))
        note = zk::lookup(plan, "_file_note");
    if (!zk::is_empty(note))
        print_line({"【测试文件说明】 ", zk::text_form(note)});
    nb::list actions = nb::borrow<nb::list>(zk::lookup(plan, "actions"));
    size_t n = nb::len(actions);
    print_line({"--- 开始跑测试 JSON（共 ", (Py_ssize_t) n, " 步）: ", zk::text_form(path)});
    for (size_t i = 0; i < n && i < nb::len(actions); ++i) {
        nb::object act = actions[i];
        Py_ssize_t index = (Py_ssize_t) i;
        StepResult result(index + 1, (Py_ssize_t) n);
        if (!PyDict_Check(act.ptr()))
            result.invalid({"actions[", index, "] 必须是 JSON object"});
        nb::str prefix = zk::message({"[", index + 1, "/", (Py_ssize_t) n, "] "});
        nb::str human = action_human_note(act);
        if (zk::text_length(human) != 0)
            print_line({prefix, "# ", human});
        nb::object pair;
        try {
            pair = json_action_to_kind_body(act);
        } catch (const nb::python_error &e) {
            if (!e.matches(PyExc_ValueError))
                throw;
            result.invalid({"actions[", index, "] 无效: ", error_text(e)});
        }
        result.note("kind", pair[0]);
        nb::object go;
        try {
            go = mod_attr("_dispatch")(ws, pair[0], pair[1], nb::arg("prefix") = prefix);
        } catch (const nb::python_error &e) {
            // A reply that cannot be shown ends the run: its step and the plan's end are recorded first.
            if (!e.matches(mod_attr("ReplyShapeError")))
                throw;
            note_outcome("bad_reply", error_text(e));
            result.write();
            write_result(zk::make_map({{"done", nb::bool_(false)}}));
            throw;
        }
        result.write();
        if (!zk::truthy(go)) {
            write_result(zk::make_map({{"done", nb::bool_(false)}}));
            return false;
        }
    }
    print_line("--- 测试 JSON 跑完");
    write_result(zk::make_map({{"done", nb::bool_(true)}}));
    return true;
}

void bind_plans(nb::module_ &m) {
    m.def("load_test_plan", &load_test_plan, nb::arg("path").none(), "Read a test plan file (comments allowed).");
    m.def("_strip_json_comments", &strip_json_comments, nb::arg("src").none());
    m.def("_strip_block_comments", &strip_block_comments, nb::arg("src").none());
    m.def("_default_test_json_path", &default_test_json_path);

    m.def("_run_test_json", &run_test_json, nb::arg("ws").none(), nb::arg("path").none());
    m.def("_json_action_to_kind_body", &json_action_to_kind_body, nb::arg("act").none());
    m.def("_action_human_note", &action_human_note, nb::arg("act").none());
}

}  // namespace zk::socket_console
