// Completion scripts: the tree is flattened into one entry per command path ("config set")
// holding its subcommand words and options; each shell's script looks the typed path up.
#include "aux_bins/cli/completions.h"

#include <vector>

#include <CLI/CLI.hpp>

namespace nuvra::aux_bins::cli {
namespace {

// A candidate as it is typed, dashes included, with the text that describes it. Only the fish
// script prints the help.
struct Word {
  std::string text;
  std::string help;
};

struct PathEntry {
  std::string path;  // words joined by blanks; empty for the root
  std::vector<Word> words;
};

// Walks the command tree depth first and adds one entry per path, parent before children. The
// globals are passed down unchanged, and the root call has an empty path.
void collect(const CLI::App& app, const std::string& path, const std::vector<Word>& globals,
             std::vector<PathEntry>& out) {
  PathEntry entry{path, {}};
  // The filter that accepts everything matters: without one CLI11 returns only the subcommands
  // that were parsed, not those that are defined.
  const auto subs = app.get_subcommands([](const CLI::App*) { return true; });
  for (const CLI::App* sub : subs) {
    entry.words.push_back({sub->get_name(), sub->get_description()});
    for (const std::string& alias : sub->get_aliases()) {
      entry.words.push_back({alias, sub->get_description()});
    }
  }
  for (const CLI::Option* opt : app.get_options()) {
    // Positionals have no word to offer, and an empty group is how CLI11 hides an option from
    // help, so hidden options stay out of the completions too.
    if (opt->get_positional() || opt->get_group().empty()) continue;
    for (const std::string& name : opt->get_lnames()) {
      entry.words.push_back({"--" + name, opt->get_description()});
    }
    for (const std::string& name : opt->get_snames()) {
      entry.words.push_back({"-" + name, opt->get_description()});
    }
  }
  // The global flags count after any subcommand too.
  if (!path.empty()) {
    for (const Word& g : globals) {
      // A command that defines one of these options itself keeps its own word and help; adding the
      // global as well would offer it twice.
      bool present = false;
      for (const Word& w : entry.words) present = present || w.text == g.text;
      if (!present) entry.words.push_back(g);
    }
  }
  out.push_back(entry);
  for (const CLI::App* sub : subs) {
    // CLI11 stops parsing at a prefix command and hands on the rest, so its name is offered as a
    // word above but no entry is made for what follows it.
    if (sub->get_prefix_command()) continue;
    // The whole subtree is repeated under each alias, because the scripts compare the typed words
    // literally: both "live-artifacts list" and "live-artifact list" need an entry.
    for (const std::string& name : [&] {
           std::vector<std::string> names{sub->get_name()};
           for (const auto& a : sub->get_aliases()) names.push_back(a);
           return names;
         }()) {
      collect(*sub, path.empty() ? name : path + " " + name, globals, out);
    }
  }
}

// Prepares the words shared by all commands, then collects from the root. The list is fixed here,
// so a new global flag must be added both to it and to the condition below to be offered after
// subcommands with its help.
std::vector<PathEntry> flatten(const CLI::App& root) {
  std::vector<Word> globals;
  for (const char* flag : {"--json", "--no-color", "--verbose", "--no-input", "--help"}) {
    globals.push_back({flag, ""});
  }
  for (const CLI::Option* opt : root.get_options()) {
    for (const std::string& name : opt->get_lnames()) {
      // Copies the root's description into the matching word. --help is not matched, so its shared
      // word keeps an empty help.
      if ("--" + name == "--json" || "--" + name == "--no-color" || "--" + name == "--verbose" ||
          "--" + name == "--no-input") {
        for (Word& g : globals) {
          if (g.text == "--" + name) g.help = opt->get_description();
        }
      }
    }
  }
  std::vector<PathEntry> out;
  collect(root, "", globals, out);
  return out;
}

// Single quotes for the POSIX shells and fish; a quote inside becomes '\''.
std::string sh_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "'";
}

// PowerShell and elvish single quotes double an inner quote.
std::string doubled_quotes(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\n' ? ' ' : c;
    // The character itself was already added, so this second one completes the pair: it's becomes
    // 'it''s'.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string words_of(const PathEntry& e) {
  std::string out;
  for (const Word& w : e.words) out += (out.empty() ? "" : " ") + w.text;
  return out;
}

// `_nuvra_words PATH` echoes the words that may follow the path; both POSIX shells read it.
std::string words_function(const std::vector<PathEntry>& entries) {
  // The root's empty path is written as '' and matches an empty argument. An unknown path matches
  // no case and prints nothing, which the callers read as "not a command". That works because each
  // entry below the root carries at least the global flags and so is never empty.
  std::string s = "_nuvra_words() {\n  case \"$1\" in\n";
  for (const PathEntry& e : entries) {
    s += "    " + sh_quoted(e.path) + ") echo " + sh_quoted(words_of(e)) + " ;;\n";
  }
  return s + "  esac\n}\n";
}

// Both POSIX scripts find the path as the longest run of typed words that names one entry.
std::string bash_script(const std::vector<PathEntry>& entries) {
  std::string s = "# bash completion for nuvra\n" + words_function(entries);
  // With "nuvra --json config set" before the cursor, the option is skipped, config becomes the
  // path, then "config set" does. A word that names no entry, such as a file, leaves the path as
  // it was. The loop stops before the word being typed, which compgen then uses as the prefix.
  s += "_nuvra() {\n"
       "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" next i\n"
       "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
       "    case \"${COMP_WORDS[i]}\" in -*) continue ;; esac\n"
       "    if [[ -z \"$path\" ]]; then next=\"${COMP_WORDS[i]}\"; else next=\"$path "
       "${COMP_WORDS[i]}\"; fi\n"
       "    if [[ -n \"$(_nuvra_words \"$next\")\" ]]; then path=\"$next\"; fi\n"
       "  done\n"
       "  COMPREPLY=($(compgen -W \"$(_nuvra_words \"$path\")\" -- \"$cur\"))\n"
       "}\n"
       "complete -F _nuvra nuvra\n";
  return s;
}

std::string zsh_script(const std::vector<PathEntry>& entries) {
  std::string s = "#compdef nuvra\n" + words_function(entries);
  // The slice 2 to CURRENT-1 leaves out the program name and the word being typed. ${= } splits
  // the echoed line into separate words, and the -- keeps compadd from reading candidates such as
  // --json as its own options.
  s += "_nuvra() {\n"
       "  local path=\"\" next w\n"
       "  for w in \"${(@)words[2,CURRENT-1]}\"; do\n"
       "    [[ \"$w\" == -* ]] && continue\n"
       "    if [[ -z \"$path\" ]]; then next=\"$w\"; else next=\"$path $w\"; fi\n"
       "    [[ -n \"$(_nuvra_words \"$next\")\" ]] && path=\"$next\"\n"
       "  done\n"
       "  compadd -- ${=$(_nuvra_words \"$path\")}\n"
       "}\n"
       "compdef _nuvra nuvra\n";
  return s;
}

std::string fish_script(const std::vector<PathEntry>& entries) {
  std::string s =
      "# fish completion for nuvra\n"
      "function __nuvra_path\n"
      "  set -l path ''\n"
      "  for w in (commandline -opc)[2..-1]\n"
      "    string match -q -- '-*' $w; and continue\n"
      "    if test -z \"$path\"; set next $w; else; set next \"$path $w\"; end\n"
      "    if contains -- $next $__nuvra_paths; set path $next; end\n"
      "  end\n"
      "  echo $path\n"
      "end\n"
      "set -g __nuvra_paths";
  for (const PathEntry& e : entries) {
    // The root is left out because the search starts from the empty path and never has to look it
    // up.
    if (!e.path.empty()) s += " " + sh_quoted(e.path);
  }
  s += "\n";
  for (const PathEntry& e : entries) {
    for (const Word& w : e.words) {
      s += "complete -c nuvra -f -n " + sh_quoted("test \"(__nuvra_path)\" = " + sh_quoted(e.path));
      // The double dash must be tested first, since a long option also starts with a single one.
      // --json becomes "-l json", -p becomes "-s p", and a subcommand is passed as an argument
      // with -a.
      if (w.text.rfind("--", 0) == 0) {
        s += " -l " + w.text.substr(2);
      } else if (w.text[0] == '-') {
        s += " -s " + w.text.substr(1);
      } else {
        s += " -a " + sh_quoted(w.text);
      }
      if (!w.help.empty()) s += " -d " + sh_quoted(w.help);
      s += "\n";
    }
  }
  return s;
}

std::string elvish_script(const std::vector<PathEntry>& entries) {
  std::string s =
      "# elvish completion for nuvra\n"
      "use str\n"
      "var nuvra-words = [\n";
  // Builds a map from path to word list, so the completer below needs one lookup per typed word.
  // Help texts are not carried over.
  for (const PathEntry& e : entries) {
    s += "  &" + doubled_quotes(e.path) + "= [";
    for (const Word& w : e.words) s += " " + doubled_quotes(w.text);
    s += " ]\n";
  }
  // An elvish slice excludes its upper end, so 1..-1 drops both the program name and the last
  // word, the one being typed. The path only grows when the longer one is a key of the map, so the
  // final lookup finds an entry.
  s += "]\n"
       "set edit:completion:arg-completer[nuvra] = {|@words|\n"
       "  var path = ''\n"
       "  for w $words[1..-1] {\n"
       "    if (str:has-prefix $w '-') { continue }\n"
       "    var next = (if (eq $path '') { put $w } else { put $path' '$w })\n"
       "    if (has-key $nuvra-words $next) { set path = $next }\n"
       "  }\n"
       "  all $nuvra-words[$path]\n"
       "}\n";
  return s;
}

std::string powershell_script(const std::vector<PathEntry>& entries) {
  std::string s =
      "# PowerShell completion for nuvra\n"
      "Register-ArgumentCompleter -Native -CommandName 'nuvra' -ScriptBlock {\n"
      "  param($wordToComplete, $commandAst, $cursorPosition)\n"
      "  $words = @{\n";
  for (const PathEntry& e : entries) {
    s += "    " + doubled_quotes(e.path) + " = @(";
    // Puts the comma between words and not before the first.
    bool first = true;
    for (const Word& w : e.words) {
      s += (first ? "" : ", ") + doubled_quotes(w.text);
      first = false;
    }
    s += ")\n";
  }
  // The word being typed is among the command elements here, so it is skipped by comparison. As in
  // the other scripts, a word only extends the path if the result is a known key; -like then keeps
  // the candidates that begin with the typed text.
  s += "  }\n"
       "  $path = ''\n"
       "  foreach ($element in $commandAst.CommandElements | Select-Object -Skip 1) {\n"
       "    $w = $element.ToString()\n"
       "    if ($w -eq $wordToComplete -or $w.StartsWith('-')) { continue }\n"
       "    $next = if ($path -eq '') { $w } else { \"$path $w\" }\n"
       "    if ($words.ContainsKey($next)) { $path = $next }\n"
       "  }\n"
       "  $words[$path] | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n"
       "    [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
       "  }\n"
       "}\n";
  return s;
}

}  // namespace

std::string completion_script(const CLI::App& root, std::string_view shell) {
  // Flattened once, whatever the shell, so the five scripts offer the same commands and options.
  const std::vector<PathEntry> entries = flatten(root);
  if (shell == "bash") return bash_script(entries);
  if (shell == "zsh") return zsh_script(entries);
  if (shell == "fish") return fish_script(entries);
  if (shell == "elvish") return elvish_script(entries);
  if (shell == "powershell") return powershell_script(entries);
  // An unknown name yields an empty script, not an error; the command's own check refuses such
  // names while parsing.
  return {};
}

void add_completions_command(CLI::App& root, CompletionsArgs& args) {
  // The option is bound to args.shell by reference, so args must outlive the root. The accepted
  // names have to match the branches of completion_script: one added only here would parse and
  // then give an empty script.
  root.add_subcommand("completions", "Generate shell completions")
      ->add_option("shell", args.shell, "Target shell")
      ->required()
      ->type_name("SHELL")
      ->check(CLI::IsMember({"bash", "elvish", "fish", "powershell", "zsh"}));
}

}  // namespace nuvra::aux_bins::cli
