#ifndef FORMSTORE_FORM_FORMULA_H_
#define FORMSTORE_FORM_FORMULA_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "form/form.h"

namespace formstore {

// One line of a formula file: the area letter ('h' header, 'd' detail line;
// any other letter is kept but never used), the target field number and the
// formula text, a postfix expression in which "hNN" stands for header field
// NN and, in a detail formula, "dNN" for field NN of the same line.
struct Formula {
  char area;
  signed char target;
  std::string text;

  friend bool operator==(const Formula&, const Formula&) = default;
};

// Parses the text of a formula file "<form>.c0", one formula per line: the
// area letter as the line's first character, the target number read as "%2d"
// reads it (white space skipped, at most two characters with an optional
// sign), then the text up to the newline with its trailing spaces removed
// (a carriage return stays part of it). A line with no number after its area
// letter, such as a blank line, is skipped; a last line without a newline
// counts. The text of a line ends at a NUL character, if it has one.
std::vector<Formula> parse_formulas(std::string_view text);

// Reads "<form_name>.c0"; a file that cannot be opened gives no formulas.
// Throws Failure (74) when the file opens but cannot be read.
std::vector<Formula> read_formulas(const std::string& form_name);

// The computed fields of a form (type 30) with the formula that gives each
// its value, prepared once: for every header field and every detail field
// number, the last formula of its area ('h' or 'd') naming it, if any.
//
// Each pass expands the formula into `expansion`, replacing every reference by the
// current value of the field it names, and evaluates it with evaluate_postfix() into the
// computed field; fields are done in ascending order, so a formula sees the
// new values of lower-numbered computed fields and the old values of the
// others. A reference whose two characters hold no number, or that names a
// field outside the form (or outside the line), stands for an empty value.
// A value whose first non-blank character is '-' enters the expression as
// " 0 ", the rest after that '-', and " - ", since the evaluator knows no
// sign. A computed field that no formula names gets the empty value.
//
// A formula whose references stand apart from the digits and points of its
// own text is also split once into tokens. While every value it references
// holds one number (blanks around it and a '-' before it allowed), a pass
// evaluates those tokens with the values read as numbers, which gives what
// the expansion would give, without writing and reading the expansion back.
class Computed {
 public:
  Computed(const Form& form, std::vector<Formula> formulas);

  // Header computed pass over `head` (form.nhead values). `expansion` is the
  // tool's scratch buffer for the expansions.
  void header_pass(std::span<std::string> head, std::string& expansion) const;

  // Line computed pass for present detail line q: `line` holds that line's
  // form.nfields values, `head` the header values. The computed fields are
  // those of line q's own descriptor row. A q outside the form does nothing.
  void line_pass(int q, std::span<const std::string> head, std::span<std::string> line,
                 std::string& expansion) const;

  // True when the form has no computed field at all.
  bool empty() const { return head_steps_.empty() && line_steps_.empty(); }

 private:
  // A piece of an expanded formula: literal text (`len` characters of
  // text_ from `pos`), or the value of field `pos` of the header (kHead) or
  // of the line (kLine); a reference naming no field stands for nothing and
  // has no piece.
  enum Kind : unsigned char { kText, kHead, kLine };
  struct Piece {
    Kind kind;
    size_t pos;
    size_t len;
  };
  // A token of a formula split ahead of time: a number of the formula's
  // text, the value of a referenced field (kHead or kLine, field `pos`), or
  // an operator character.
  enum TokenKind : unsigned char { kNumber, kValue, kOperator };
  struct Token {
    TokenKind kind;
    Kind area;
    char op;
    size_t pos;
    double number;
  };
  // One computed field, and the pieces of its formula ([begin, end) of
  // pieces_), or formula -1 when no formula names it. `tokenized` tells
  // whether the formula also has its tokens, [token_begin, token_end) of
  // tokens_.
  struct Step {
    int field;
    int formula;
    size_t begin = 0;
    size_t end = 0;
    bool tokenized = false;
    size_t token_begin = 0;
    size_t token_end = 0;
  };

  // Splits formula `text` into pieces once, so that a pass only joins them;
  // `line` tells whether "dNN" is a reference (detail formulas) or text.
  void compile(Step& step, std::string_view text, bool line);
  void expand(const Step& step, std::span<const std::string> head, std::span<const std::string> line,
              std::string& expansion) const;
  // Splits the pieces of `step` into tokens when its references stand apart
  // from the numbers of its text.
  void tokenize(Step& step);
  // Evaluates the tokens of `step` into `out`, as evaluate_postfix() would evaluate the
  // expansion. Returns false, leaving `out` alone, when a referenced value
  // is not one number (or names no field): the expansion must be evaluated.
  bool evaluate(const Step& step, std::span<const std::string> head, std::span<const std::string> line,
                std::string& out) const;
  // Writes the value of `step`'s formula into `out`: from its tokens when
  // it can, else by expanding it into `expansion` and evaluating that.
  void compute(const Step& step, std::span<const std::string> head, std::span<const std::string> line,
               std::string& expansion, std::string& out) const;

  std::vector<Formula> formulas_;
  std::string text_;                  // the literal text of all pieces
  std::vector<Piece> pieces_;
  std::vector<Step> head_steps_;
  std::vector<Step> line_steps_;      // the steps of all lines, line after line
  std::vector<size_t> line_begin_;    // line q's steps: [line_begin_[q], line_begin_[q+1])
  std::vector<Token> tokens_;
  mutable std::vector<double> stack_;  // evaluate()'s stack, kept from call to call
};

}  // namespace formstore

#endif
