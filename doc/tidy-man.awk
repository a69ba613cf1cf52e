# Drops the paragraph macros scdoc writes where no paragraph follows (before a section, an indented
# block or another paragraph macro, after a section heading, at the end), which mandoc's lint reports.
{ line[NR] = $0 }
END {
  for (i = 1; i <= NR; i++) {
    if (line[i] == ".P" || line[i] == ".PP") {
      prev = i > 1 ? line[i - 1] : ""
      next_line = i < NR ? line[i + 1] : ""
      if (prev ~ /^\.(SH|SS|TH)( |$)/ || prev ~ /^\.(ad|nh)( |$)/ || next_line ~ /^\.(P|PP|SH|SS|RS|RE|TS|nf)( |$)/ || next_line == "" && i == NR) continue
    }
    print line[i]
  }
}
