# Bar chart of server ÷ best peer (the best of nginx, h2o and lighttpd in the same round; the
# median of the per-round ratios, with their min–max as a whisker) for the workloads with a
# goal, each goal as a red mark across its bar and parity (1.0) as a grey line.
# Called by report.py: gnuplot -e "datafile='...'; outfile='...'" bench/chart.gp
# Data columns: index, "label", median ratio, min, max, goal, "ratio as printed in the table".

set terminal svg size 960,480 dynamic font "sans,12" background rgb "white"
set output outfile
set title "server ÷ best of nginx, h2o, lighttpd in the same round (median, min–max; more is better)"
set style fill solid 0.8 border -1
set boxwidth 0.6
set yrange [0:*]
set ylabel "ratio"
set xtics nomirror
set ytics nomirror
set grid ytics lc rgb "#dddddd"
set key outside bottom center horizontal
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead lc rgb "#888888" lw 1
set offsets 0.7, 0.7, 0.3, 0
set border 3
set rmargin 8

plot datafile using 1:3:xtic(2) with boxes lc rgb "#4a7ebb" title "server ÷ best peer", \
     datafile using 1:3:4:5 with yerrorbars lc rgb "#222222" pt -1 lw 1 title "min–max over rounds", \
     datafile using ($1-0.4):6:(0.8):(0) with vectors nohead lc rgb "#c0392b" lw 3 title "goal", \
     datafile using 1:5:7 with labels offset 0,0.8 notitle
