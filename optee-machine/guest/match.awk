# Compares what a command printed (its transcript) with one section of an expected file.
#
#   awk -v section=NAME -v bindings=FILE -f match.awk EXPECTED TRANSCRIPT
#
# EXPECTED holds sections: a line "[NAME]", then the lines expected, as the programs print
# them. Blank lines and lines starting with "#" are not part of any section. A transcript is
# the command's standard output, then each line of its standard error prefixed "stderr: ",
# then "exit: STATUS". Both must have the same lines, in the same order.
#
# A field whose value changes from device to device or from run to run is written {name}:
#  - if name is bound already (in BINDINGS, lines "name=value"), the field must be exactly
#    that value;
#  - otherwise the field must match name's pattern (16 lower-case hex digits for a name that
#    starts with dev_tag, else a decimal number) and name is bound to what it holds.
# {name+K} and {name-K} stand for a bound number plus or minus K.
# When the whole section matches, the bindings (old and new) are written to BINDINGS.new;
# otherwise the lines that differ are printed and the status is 1 (2: no such section).

function pattern_of(name) {
    return name ~ /^dev_tag/ ? "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]" : "^[0-9]+"
}

# Whether the actual line matches the expected one; binds the names met for the first time.
function line_matches(want, got,    pos, rest, open, close_, literal, token, name, offset, value) {
    pos = 1
    rest = want
    while (rest != "") {
        open = index(rest, "{")
        close_ = open ? index(substr(rest, open), "}") : 0
        if (!open || !close_) {
            literal = rest
            token = ""
            rest = ""
        } else {
            literal = substr(rest, 1, open - 1)
            token = substr(rest, open + 1, close_ - 2)
            rest = substr(rest, open + close_)
        }
        if (substr(got, pos, length(literal)) != literal)
            return 0
        pos += length(literal)
        if (token == "")
            continue
        name = token
        offset = 0
        if (match(token, /[+-][0-9]+$/)) {
            name = substr(token, 1, RSTART - 1)
            offset = substr(token, RSTART) + 0
            if (!(name in bound)) {
                print "match.awk: {" token "} names " name ", which is not bound yet"
                return 0
            }
        }
        if (name in bound) {
            value = offset ? sprintf("%d", bound[name] + offset) : bound[name]
            if (substr(got, pos, length(value)) != value)
                return 0
            pos += length(value)
        } else {
            if (!match(substr(got, pos), pattern_of(name)))
                return 0
            bound[name] = substr(got, pos, RLENGTH)
            pos += RLENGTH
        }
    }
    return pos == length(got) + 1
}

BEGIN {
    while ((getline line < bindings) > 0) {
        eq = index(line, "=")
        if (eq)
            bound[substr(line, 1, eq - 1)] = substr(line, eq + 1)
    }
    close(bindings)
}

FILENAME == ARGV[1] {
    if ($0 ~ /^\[.*\]$/) {
        inside = ($0 == "[" section "]")
        if (inside)
            found = 1
    } else if (inside && $0 != "" && $0 !~ /^#/) {
        want[++wanted] = $0
    }
    next
}

{ got[++gotten] = $0 }

END {
    if (!found) {
        print "no section [" section "] in " ARGV[1]
        exit 2
    }
    ok = 1
    for (i = 1; i <= wanted || i <= gotten; i++) {
        if (i <= wanted && i <= gotten && line_matches(want[i], got[i]))
            continue
        ok = 0
        print "  line " i ":"
        print "    expected: " (i <= wanted ? want[i] : "(nothing)")
        print "    actual:   " (i <= gotten ? got[i] : "(nothing)")
    }
    if (!ok)
        exit 1
    out = bindings ".new"
    printf "" > out
    for (name in bound)
        print name "=" bound[name] > out
    close(out)
    exit 0
}
