# SPDX-License-Identifier: MIT
# Draws the benchmark's time per operation against N, one panel per workload
# and one for the index memory, from the performance.dat that xferdb_bench
# writes.
#
#   gnuplot -e "datafile='performance.dat'; outfile='performance.png'" bench/plot.gp
#
# Columns of the data file: N, then for each workload (build, open_walk, get,
# scan, update, resize, remove) the four engines (raw, xferdb, sqlite, lmdb),
# then the index memory per record of xferdb and of the plain list.
if (!exists("datafile")) datafile = 'performance.dat'
if (!exists("outfile")) outfile = 'performance.png'
if (!exists("subtitle")) subtitle = ''

set terminal pngcairo size 1400,1900 font "sans,11"
set output outfile
set datafile missing "NaN"
set logscale xy
set format x "10^{%L}"
set xrange [500:2000000]
set grid xtics ytics mytics lc rgb "#dddddd"
set key below horizontal font ",10"
unset xlabel
set ylabel "µs per operation"

array titles[7] = ["build (per object)", "open + walk (per id)", "random get (per value)", \
                   "scan (per value)", "update (per value)", "resize churn (per value)", \
                   "remove half (per object)"]
engines = "raw xferdb SQLite LMDB"
array colors[4] = ["#777777", "#d62728", "#1f77b4", "#2ca02c"]
array points[4] = [6, 7, 5, 9]

set multiplot layout 4,2 title "xferdb benchmark: median time per operation against N (objects)".subtitle font ",14"
do for [w=0:6] {
  set title titles[w+1]
  # The raw limit exists for the first four workloads only.
  plot for [e=(w < 4 ? 0 : 1):3] datafile using 1:(column(2 + 4*w + e)) with linespoints \
       lw 2 pt points[e+1] ps 1.3 lc rgb colors[e+1] title word(engines, e+1)
}
set title "index memory of an open xferdb handle"
set ylabel "heap bytes per record"
unset logscale y
set yrange [0:*]
set offsets 0, 0, graph 0.15, 0
set key below horizontal
set format y "%g"
plot datafile using 1:30 with linespoints lw 2 pt 7 ps 1.3 lc rgb colors[2] title "xferdb", \
     datafile using 1:31 with linespoints lw 2 pt 6 ps 1.3 lc rgb colors[1] title "plain list (40-byte blocks)", \
     datafile using 1:(2*column(31)) with lines dt 2 lw 1.5 lc rgb "#000000" title "goal: 2× the list"
unset multiplot
