#!/usr/bin/env bash
# The export benchmark: a 5,000-block Markdown document to PDF and to DOCX with
# our exporters, and to DOCX with pandoc in the same run; prints the ratios.
# Usage: bench/export/run.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
runs="${2:-5}"
command -v pandoc >/dev/null || { echo "pandoc is not installed" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target bench_export -j "$(nproc)" >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/bench/export/bench_export" "$work" "$runs" >"$work/ours.txt"

pandoc_times=()
for ((i = 0; i < runs; i++)); do
  start=$(date +%s%N)
  pandoc -f markdown -t docx -o "$work/pandoc.docx" "$work/bench.md"
  end=$(date +%s%N)
  pandoc_times+=("$(((end - start) / 1000))")
done
pandoc_ms=$(printf '%s\n' "${pandoc_times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]/1000}')

awk -v pandoc="$pandoc_ms" '
  {v[$1] = $2}
  END {
    printf "document: %d blocks, %d bytes of Markdown (median of runs)\n", v["blocks"], v["markdown_bytes"]
    printf "export_pdf   %10.1f ms\n", v["pdf_ms"]
    printf "export_docx  %10.1f ms\n", v["docx_ms"]
    printf "pandoc docx  %10.1f ms\n", pandoc
    printf "pandoc / export_pdf  = %.1fx\n", pandoc / v["pdf_ms"]
    printf "pandoc / export_docx = %.1fx\n", pandoc / v["docx_ms"]
  }' "$work/ours.txt"
