// A build-time program: makes a header of string constants from scripts of ours, each
// without its comments and indentation (a page's window compiles what it is handed, so
// comments would be read in every window), its lines where they were. Each is checked for
// its syntax by the engine's own script engine first: a script that does not parse fails
// the build, naming its file and line.
//
//   embed_script OUT.h NAME=script.js...

#include <jsc/jsc.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The characters after which a `/` starts a regular expression, not a division.
bool regexMayFollow(char previous) {
  return previous == 0 || std::string("(,=:[!&|?{};+-*%<>~^").find(previous) != std::string::npos;
}

// The script without its comments, and without the white space that starts a line (none
// of which is inside a string or a template here: those are copied as they are). Every
// line stays where it was, so a line the engine names is the file's. False, with `error`,
// for a comment, string, template or regular expression left open.
bool stripped(const std::string& in, std::string& out, std::string& error) {
  enum class In { kCode, kString, kTemplate, kRegex, kRegexClass };
  std::vector<In> states{In::kCode};
  std::vector<int> braces{0};  // open braces of each template substitution's code
  char quote = 0, previous = 0;
  bool lineStart = true;
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    const char next = i + 1 < in.size() ? in[i + 1] : 0;
    const In state = states.back();
    if (state == In::kCode) {
      if (c == '\n') {
        while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
        out += c;
        lineStart = true;
        continue;
      }
      if (lineStart && (c == ' ' || c == '\t')) continue;
      if (c == '/' && next == '/') {
        while (i + 1 < in.size() && in[i + 1] != '\n') ++i;
        continue;
      }
      if (c == '/' && next == '*') {
        const std::size_t end = in.find("*/", i + 2);
        if (end == std::string::npos) return error = "a comment is left open", false;
        for (std::size_t j = i; j < end; ++j)
          if (in[j] == '\n') out += '\n';
        i = end + 1;
        out += ' ';
        continue;
      }
      lineStart = false;
      out += c;
      if (c == '\'' || c == '"') {
        quote = c;
        states.push_back(In::kString);
      } else if (c == '`') {
        states.push_back(In::kTemplate);
      } else if (c == '/' && regexMayFollow(previous)) {
        states.push_back(In::kRegex);
      } else if (c == '{') {
        ++braces.back();
      } else if (c == '}' && braces.size() > 1 && braces.back() == 0) {
        braces.pop_back();
        states.pop_back();  // back into the template
      } else if (c == '}') {
        --braces.back();
      }
      if (c != ' ' && c != '\t') previous = c;
      continue;
    }
    out += c;
    if (c == '\\') {
      if (next == '\n' && state != In::kTemplate) return error = "a line ends inside a literal", false;
      out += next;
      ++i;
      continue;
    }
    if (c == '\n' && state != In::kTemplate) return error = "a line ends inside a literal", false;
    if (state == In::kString && c == quote) {
      states.pop_back();
      previous = 'a';  // a value: a `/` after it divides
    } else if (state == In::kTemplate && c == '`') {
      states.pop_back();
      previous = 'a';
    } else if (state == In::kTemplate && c == '$' && next == '{') {
      out += next;
      ++i;
      states.push_back(In::kCode);
      braces.push_back(0);
    } else if (state == In::kRegex && c == '[') {
      states.push_back(In::kRegexClass);
    } else if (state == In::kRegexClass && c == ']') {
      states.pop_back();
    } else if (state == In::kRegex && c == '/') {
      states.pop_back();
      previous = 'a';
    }
  }
  if (states.size() != 1) return error = "a string, template or regular expression is left open", false;
  return true;
}

// `text` as the body of a C++ string literal, a line of the script to a line of the header.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n\"\n    \"";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: embed_script OUT.h NAME=script.js...\n");
    return 2;
  }
  JSCContext* context = jsc_context_new();
  std::string header = "#pragma once\n// Made by embed_script from the scripts named below: do not edit.\n\n";
  for (int a = 2; a < argc; ++a) {
    const std::string arg = argv[a];
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "embed_script: %s: not NAME=script.js\n", arg.c_str());
      return 2;
    }
    const std::string name = arg.substr(0, eq), path = arg.substr(eq + 1);
    std::ifstream file(path, std::ios::binary);
    std::stringstream read;
    read << file.rdbuf();
    if (!file) {
      std::fprintf(stderr, "%s: cannot be read\n", path.c_str());
      return 1;
    }
    std::string script, error;
    if (!stripped(read.str(), script, error)) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
      return 1;
    }
    JSCException* exception = nullptr;
    const JSCCheckSyntaxResult result = jsc_context_check_syntax(
        context, script.c_str(), static_cast<gssize>(script.size()), JSC_CHECK_SYNTAX_MODE_SCRIPT, path.c_str(), 1,
        &exception);
    if (result != JSC_CHECK_SYNTAX_RESULT_SUCCESS) {
      std::fprintf(stderr, "%s:%u: %s\n", path.c_str(), exception ? jsc_exception_get_line_number(exception) : 0,
                   exception ? jsc_exception_get_message(exception) : "does not parse");
      return 1;
    }
    if (exception) g_object_unref(exception);
    header += "// " + path.substr(path.find_last_of('/') + 1) + "\nconstexpr const char " + name + "[] =\n    " +
              literal(script) + ";\n\n";
  }
  g_object_unref(context);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << header;
  if (!out) {
    std::fprintf(stderr, "%s: cannot be written\n", argv[1]);
    return 1;
  }
  return 0;
}
