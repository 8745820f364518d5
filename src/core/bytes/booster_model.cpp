// The JSON check of boosted-tree models.  Well-formed JSON is not enough:
// xgboost trusts the numbers inside (child indices, feature indices, output
// groups, array lengths) and reads or writes out of bounds when they lie, at
// load time or later at prediction.  So the text is parsed (depth bounded,
// number arrays packed) and the model's structure checked against what
// xgboost's tree ensembles need: tree-shaped node links, indices in range,
// arrays as long as the node count.  Forms the package never writes
// (linear boosters, categorical splits, vector leaves) are refused.
#include "bytes/booster_json.hpp"

#include "bytes/fileio.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace korvane::core::bytes {
namespace {

// A parsed JSON value. Arrays whose items are all numbers keep them packed in `numbers`, with
// all_integral, instead of one Value each; other arrays and object members use `items`, and
// objects name their members in the parallel `keys`.
struct Value {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    double number = 0;
    bool integral = false;               // a number written without point or exponent
    std::string text;                    // strings
    std::vector<double> numbers;         // arrays made of numbers only
    bool all_integral = true;            // ... each written as an integer
    std::vector<Value> items;            // other arrays and the members of objects
    std::vector<std::string> keys;       // object member names, parallel to items

    // Linear search by name; with duplicate keys the first one counts.
    const Value *member(const char *name) const {
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == name) return &items[i];
        return nullptr;
    }
    // An array's length whichever way it is stored; an empty array answers 0.
    std::size_t size() const { return numbers.empty() ? items.size() : numbers.size(); }
};

// A recursive-descent JSON reader over raw bytes with a cursor i_; every error throws DataError
// with the offset reached.
class Parser {
public:
    Parser(const std::uint8_t *p, std::size_t n) : p_(p), n_(n) {}

    Value run() {
        // Only text starting exactly with `{"` is accepted, so leading whitespace, an empty object
        // and any other top-level value are refused.
        if (n_ < 2 || p_[0] != '{' || p_[1] != '"') fail("the text does not open with '{\"'");
        Value v = value(0);
        space();
        if (i_ != n_) fail("text after the model");
        return v;
    }

private:
    [[noreturn]] void fail(const std::string &why) const {
        throw DataError("booster JSON damaged at byte " + std::to_string(i_) + ": " + why);
    }
    bool more() const { return i_ < n_; }
    std::uint8_t peek() const { return more() ? p_[i_] : 0; }
    void space() {
        while (more() && (p_[i_] == ' ' || p_[i_] == '\t' || p_[i_] == '\n' || p_[i_] == '\r')) ++i_;
    }
    bool word(const char *w) {
        std::size_t len = std::strlen(w);
        // Compares only when enough bytes remain, so a literal cut off at the end answers false
        // instead of reading past it.
        if (n_ - i_ < len || std::memcmp(p_ + i_, w, len) != 0) return false;
        i_ += len;
        return true;
    }
    void expect(char c) {
        space();
        if (peek() != std::uint8_t(c)) fail(std::string("expected '") + c + "'");
        ++i_;
    }

    Value value(int depth) {
        // The top object is depth 0 and each nested member or item is one deeper, so
        // kBoosterMaxDepth bounds the recursion.
        if (depth > kBoosterMaxDepth) fail("nested too deeply");
        space();
        Value v;
        switch (peek()) {
        case '{': object(v, depth); break;
        case '[': array(v, depth); break;
        case '"': v.kind = Value::String; v.text = string(); break;
        case 't': if (!word("true")) fail("bad literal"); v.kind = Value::Bool; v.number = 1; break;
        case 'f': if (!word("false")) fail("bad literal"); v.kind = Value::Bool; break;
        case 'n': if (!word("null")) fail("bad literal"); break;
        // Anything else is read as a number; a byte that starts no number fails inside number()
        // with "expected a digit".
        default: v.kind = Value::Number; v.number = number(v.integral); break;
        }
        return v;
    }
    // Whether the next value starts like a number, NaN and Infinity included.
    bool number_next() {
        space();
        std::uint8_t c = peek();
        return c == '-' || c == 'N' || c == 'I' || (c >= '0' && c <= '9');
    }
    // Duplicate keys are all kept; member() later finds the first.
    void object(Value &v, int depth) {
        v.kind = Value::Object;
        ++i_;
        space();
        if (peek() == '}') {
            ++i_;
            return;
        }
        for (;;) {
            space();
            if (peek() != '"') fail("expected a key");
            v.keys.push_back(string());
            expect(':');
            v.items.push_back(value(depth + 1));
            space();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            expect('}');
            return;
        }
    }
    void array(Value &v, int depth) {
        v.kind = Value::Array;
        ++i_;
        space();
        if (peek() == ']') {
            ++i_;
            return;
        }
        // Packing starts when the first item looks like a number and lasts while every item does.
        bool packed = number_next();
        for (;;) {
            if (packed && number_next()) {
                bool integral = false;
                v.numbers.push_back(number(integral));
                v.all_integral = v.all_integral && integral;
            } else {
                if (packed) {  // a mixed array: unpack what came so far
                    // Example: [1, 2, "a"] keeps 1 and 2 in numbers until "a" arrives; they then
                    // become Number items in order, and "a" and everything after go through
                    // value().
                    for (double d : v.numbers) {
                        Value n;
                        n.kind = Value::Number;
                        n.number = d;
                        v.items.push_back(n);
                    }
                    v.numbers.clear();
                    packed = false;
                }
                v.items.push_back(value(depth + 1));
            }
            space();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            expect(']');
            return;
        }
    }
    std::string string() {
        // Skips the opening quote; the returned text has escapes resolved as below.
        ++i_;
        std::string out;
        while (more()) {
            std::uint8_t c = p_[i_++];
            if (c == '"') return out;
            if (c < 0x20) fail("control character in a string");
            if (c >= 0x80) {  // one UTF-8 sequence, whole
                // The lead byte decides the continuation count: 0xc2–0xdf one, 0xe0–0xef two,
                // 0xf0–0xf4 three. Bytes 0x80–0xc1 and 0xf5 up are refused, and each continuation
                // byte must have the form 10xxxxxx.
                int more_bytes = c >= 0xf0 && c < 0xf5 ? 3 : c >= 0xe0 ? 2 : c >= 0xc2 && c < 0xe0 ? 1 : -1;
                if (c >= 0xf5 || more_bytes < 0 || n_ - i_ < std::size_t(more_bytes)) fail("a string is no UTF-8");
                out += char(c);
                for (int k = 0; k < more_bytes; ++k) {
                    if ((p_[i_] & 0xc0) != 0x80) fail("a string is no UTF-8");
                    out += char(p_[i_++]);
                }
                continue;
            }
            if (c != '\\') {
                out += char(c);
                continue;
            }
            // A backslash as the last byte leaves the loop and fails as unterminated.
            if (!more()) break;
            c = p_[i_++];
            if (c == 'u') {
                for (int k = 0; k < 4; ++k)
                    if (!more() || !std::isxdigit(p_[i_++])) fail("bad \\u escape");
                out += '?';  // no name the check looks for holds an escape
            } else if (c != 0 && std::strchr("\"\\/bfnrt", c)) {
                out += char(c);
            } else {
                // Reached for any other escape byte, 0 included; the c != 0 test keeps strchr from
                // matching the terminator of its own string.
                fail("bad escape");
            }
        }
        fail("unterminated string");
    }
    void digits() {
        if (!more() || !std::isdigit(peek())) fail("expected a digit");
        while (more() && std::isdigit(peek())) ++i_;
    }
    // Accepts JSON's number grammar plus NaN, Infinity and -Infinity, but refuses a negated NaN. A
    // leading 0 takes no further digits, so "012" reads as 0 and the following "12" fails in the
    // caller.
    double number(bool &integral) {
        integral = false;
        std::size_t start = i_;
        bool negative = peek() == '-';
        if (negative) ++i_;
        if (word("NaN")) {
            if (negative) fail("bad number");
            return std::nan("");
        }
        if (word("Infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
        if (peek() == '0') ++i_;
        else digits();
        // Only plain integers are integral: "3" is, while "3.0" and "3e0" are not, and a magnitude
        // above 2^53, e.g. 9007199254740993, clears the flag again.
        integral = true;
        if (peek() == '.') {
            ++i_;
            digits();
            integral = false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            digits();
            integral = false;
        }
        // The token has already been checked against the grammar, so strtod converts all of it.
        std::string token(reinterpret_cast<const char *>(p_ + start), i_ - start);
        double d = std::strtod(token.c_str(), nullptr);
        if (integral && std::fabs(d) > 9007199254740992.0) integral = false;  // past exact doubles
        return d;
    }

    const std::uint8_t *p_;
    std::size_t n_, i_ = 0;
};

// ---- the model's structure ---------------------------------------------------

[[noreturn]] void refuse(const std::string &why) { throw DataError("booster model refused: " + why); }

// A name from the model as a message shows it: printable ASCII only.
std::string shown(const std::string &name) {
    std::string out;
    for (unsigned char c : name.substr(0, 64)) out += c >= 0x20 && c < 0x7f ? char(c) : '?';
    return out;
}

// A member that must exist and be of the given kind; `where` names the enclosing object in
// messages.
const Value &need(const Value &v, const char *name, Value::Kind kind, const std::string &where) {
    const Value *m = v.kind == Value::Object ? v.member(name) : nullptr;
    if (m == nullptr) refuse(where + " has no '" + name + "'");
    if (m->kind != kind) refuse(where + "." + name + " is of the wrong kind");
    return *m;
}

// xgboost keeps its parameters as decimal text.
long long param(const Value &v, const char *name, const std::string &where, long long lo, long long hi) {
    const std::string &t = need(v, name, Value::String, where).text;
    char *end = nullptr;
    // Whole-text decimal within bounds: "12" passes, while "12a" and "" are refused. A value too
    // big for long long saturates in strtoll and then fails the hi bound.
    long long n = t.empty() ? -1 : std::strtoll(t.c_str(), &end, 10);
    if (t.empty() || end != t.c_str() + t.size() || n < lo || n > hi)
        refuse(where + "." + name + " is not a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return n;
}

// A number array of `length` integers, each within [lo, hi].
const std::vector<double> &ints(const Value &v, const char *name, const std::string &where, std::size_t length,
                                double lo, double hi) {
    // The array must be packed and exactly `length` long. An array holding any non-number, or any
    // number written with a point or an exponent, is refused. An empty array passes only when
    // length is 0.
    const Value &a = need(v, name, Value::Array, where);
    if (a.size() != length) refuse(where + "." + name + " holds " + std::to_string(a.size()) + " items, not " + std::to_string(length));
    if (!a.items.empty() || !a.all_integral) refuse(where + "." + name + " holds other than integers");
    for (double d : a.numbers)
        if (d < lo || d > hi) {
            char shown_number[32];
            std::snprintf(shown_number, sizeof shown_number, "%.17g", d);
            refuse(where + "." + name + " holds " + shown_number + ", out of range");
        }
    return a.numbers;
}

void floats(const Value &v, const char *name, const std::string &where, std::size_t length) {
    const Value &a = need(v, name, Value::Array, where);
    // Only the count is checked: any packed numbers, NaN and infinities included, pass.
    if (a.size() != length || !a.items.empty()) refuse(where + "." + name + " is not " + std::to_string(length) + " numbers");
}

void empty_array(const Value &v, const char *name, const std::string &where) {
    // An absent member is accepted; a present one must be an empty array.
    const Value *a = v.member(name);
    if (a != nullptr && (a->kind != Value::Array || a->size() != 0))
        refuse(where + "." + name + ": categorical splits are not supported");
}

constexpr double kInt32Max = 2147483647.0;

void check_tree(const Value &tree, const std::string &where, long long n_features) {
    if (tree.kind != Value::Object) refuse(where + " is not an object");
    const Value &tp = need(tree, "tree_param", Value::Object, where);
    const std::string wp = where + ".tree_param";
    // num_nodes runs from 1 to 2^31 and num_deleted up to that count. num_feature must equal the
    // model-wide count. Vector leaves of size 0 or 1 are accepted and larger ones refused.
    const long long n = param(tp, "num_nodes", wp, 1, 1ll << 31);
    param(tp, "num_deleted", wp, 0, n);
    if (param(tp, "num_feature", wp, 0, kInt32Max) != n_features) refuse(wp + ".num_feature differs from the model's");
    if (tp.member("size_leaf_vector") && param(tp, "size_leaf_vector", wp, 0, 1ll << 31) > 1)
        refuse(where + " has vector leaves, which are not supported");
    const std::size_t nodes = std::size_t(n);
    // Each per-node array must hold exactly num_nodes integers. Child links lie in [-1, n-1], so
    // they always index these arrays; split_type must be all 0 and default_left 0 or 1.
    const auto &left = ints(tree, "left_children", where, nodes, -1, double(n - 1));
    const auto &right = ints(tree, "right_children", where, nodes, -1, double(n - 1));
    const auto &parents = ints(tree, "parents", where, nodes, -1, kInt32Max);
    const auto &split = ints(tree, "split_indices", where, nodes, -1, 4294967295.0);
    ints(tree, "split_type", where, nodes, 0, 0);
    ints(tree, "default_left", where, nodes, 0, 1);
    // These float arrays are checked only for their length.
    for (const char *name : {"split_conditions", "base_weights", "loss_changes", "sum_hessian"}) floats(tree, name, where, nodes);
    for (const char *name : {"categories", "categories_nodes", "categories_segments", "categories_sizes"})
        empty_array(tree, name, where);
    // From the root, every node is reached once, through in-range links.
    if (parents[0] != kInt32Max && parents[0] != -1) refuse(where + " has a root with a parent");
    // Depth-first walk from node 0 with an explicit stack, so deep trees cost no recursion. A node
    // is a leaf when both children are -1, and a mix is refused. Each child must be a non-root,
    // unseen node naming this node as its parent, so the links form a tree with no cycles and no
    // shared nodes.
    std::vector<unsigned char> seen(nodes, 0);
    std::vector<std::size_t> todo{0};
    seen[0] = 1;
    while (!todo.empty()) {
        std::size_t i = todo.back();
        todo.pop_back();
        if ((left[i] < 0) != (right[i] < 0)) refuse(where + " has node " + std::to_string(i) + " with one child");
        if (left[i] < 0) continue;
        // split_indices were bounded only by 2^32-1 above; here an inner node's index must also be
        // below the model's feature count, while leaves may keep any value.
        if (split[i] < 0 || split[i] >= double(n_features))
            refuse(where + " splits node " + std::to_string(i) + " on a feature the model does not have");
        for (double c : {left[i], right[i]}) {
            std::size_t k = std::size_t(c);
            // Example with 3 nodes: left {1,-1,-1}, right {2,-1,-1} and parents {-1,0,0} pass,
            // while right[0] = 1 would reach node 1 twice and be refused.
            if (k == 0 || seen[k]) refuse(where + " has node " + std::to_string(k) + " reached twice");
            if (parents[k] != double(i)) refuse(where + " has node " + std::to_string(k) + " whose parent differs");
            seen[k] = 1;
            todo.push_back(k);
        }
    }
}

// Checks the learner parameters first, then the objective, the feature lists, the booster kind,
// categorical data and the ensemble parameters, and finally each tree.
void check_model(const Value &root) {
    const Value &learner = need(root, "learner", Value::Object, "model");
    const Value &mp = need(learner, "learner_model_param", Value::Object, "learner");
    const long long n_features = param(mp, "num_feature", "learner_model_param", 0, kInt32Max);
    const long long n_class = param(mp, "num_class", "learner_model_param", 0, 1 << 20);
    const long long n_target = mp.member("num_target") ? param(mp, "num_target", "learner_model_param", 1, 1 << 20) : 1;
    if (n_class > 1 && n_target > 1) refuse("learner_model_param has both classes and targets");
    // Output groups: num_class 3 gives 3 groups, so tree_info values run from 0 to 2; num_class 0
    // with one target gives 1 group, so only 0 is allowed.
    const long long groups = std::max({n_class, n_target, 1ll});
    // multi-class objectives size their output by their own class count
    const Value &objective = need(learner, "objective", Value::Object, "learner");
    // Every object-valued member of the objective that carries num_class must repeat the learner's
    // count.
    for (std::size_t i = 0; i < objective.keys.size(); ++i) {
        const Value &sub = objective.items[i];
        if (sub.kind == Value::Object && sub.member("num_class") &&
            param(sub, "num_class", "objective." + shown(objective.keys[i]), 0, 1 << 20) != n_class)
            refuse("the objective's class count differs from the model's");
    }
    for (const char *name : {"feature_names", "feature_types"}) {
        const Value *a = learner.member(name);
        if (a == nullptr) continue;
        if (a->kind != Value::Array || !a->numbers.empty()) refuse(std::string("learner.") + name + " is not a list of names");
        for (const Value &s : a->items)
            if (s.kind != Value::String) refuse(std::string("learner.") + name + " is not a list of names");
        // An empty list is accepted; otherwise there must be one string per feature.
        if (!a->items.empty() && a->items.size() != std::size_t(n_features))
            refuse(std::string("learner.") + name + " does not name every feature");
    }

    const Value *gb = &need(learner, "gradient_booster", Value::Object, "learner");
    const std::string name = need(*gb, "name", Value::String, "gradient_booster").text;
    const Value *weight_drop = nullptr;
    // A dart booster wraps a gbtree and adds weight_drop, which is checked below to hold one
    // number per tree.
    if (name == "dart") {
        weight_drop = &need(*gb, "weight_drop", Value::Array, "gradient_booster");
        gb = &need(*gb, "gbtree", Value::Object, "gradient_booster");
    } else if (name != "gbtree") {
        refuse("booster '" + shown(name) + "' is not supported (tree boosters only)");
    }
    const Value &model = need(*gb, "model", Value::Object, "gradient_booster");
    // cats, when present, may hold only empty arrays.
    if (const Value *cats = model.member("cats")) {
        if (cats->kind != Value::Object) refuse("model.cats is not an object");
        for (const std::string &k : cats->keys) {
            const Value *a = cats->member(k.c_str());
            if (a->kind != Value::Array || a->size() != 0) refuse("model.cats." + shown(k) + ": categorical features are not supported");
        }
    }
    const Value &gp = need(model, "gbtree_model_param", Value::Object, "model");
    const long long n_trees = param(gp, "num_trees", "gbtree_model_param", 0, kInt32Max);
    param(gp, "num_parallel_tree", "gbtree_model_param", 1, kInt32Max);
    const Value &trees = need(model, "trees", Value::Array, "model");
    // trees must hold exactly num_trees values stored as items; check_tree then refuses any that
    // is not an object.
    if (trees.size() != std::size_t(n_trees) || !trees.numbers.empty()) refuse("model.trees does not hold num_trees trees");
    // tree_info assigns each tree an output group in [0, groups-1].
    ints(model, "tree_info", "model", std::size_t(n_trees), 0, double(groups - 1));
    if (weight_drop != nullptr && (weight_drop->size() != std::size_t(n_trees) || !weight_drop->items.empty()))
        refuse("gradient_booster.weight_drop is not one number per tree");
    if (const Value *ptr = model.member("iteration_indptr")) {
        // iteration_indptr, when present, must be a packed integer array that runs from 0 to
        // num_trees and never decreases: [0, 2, 2, 5] fits 5 trees.
        if (ptr->kind != Value::Array || !ptr->items.empty() || !ptr->all_integral || ptr->numbers.empty() ||
            ptr->numbers.front() != 0 || ptr->numbers.back() != double(n_trees))
            refuse("model.iteration_indptr does not cover the trees");
        for (std::size_t i = 1; i < ptr->numbers.size(); ++i)
            if (ptr->numbers[i] < ptr->numbers[i - 1]) refuse("model.iteration_indptr goes backwards");
    }
    for (std::size_t t = 0; t < trees.items.size(); ++t) check_tree(trees.items[t], "tree " + std::to_string(t), n_features);
}

}  // namespace

// Parsing and the structural checks both throw DataError; when the model is accepted the call just
// returns.
void check_booster_json(const std::uint8_t *data, std::size_t n) { check_model(Parser(data, n).run()); }

}  // namespace korvane::core::bytes
