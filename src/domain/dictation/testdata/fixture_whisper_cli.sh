# Plays whisper-cli for the dictation tests. The mode and the transcript come from files
# beside this script; every run appends its arguments, one per line, then "--end--".
PATH=/usr/bin:/bin
here=$(dirname "$0")
mode=$(cat "$here/mode" 2>/dev/null)
for arg in "$@"; do printf '%s\n' "$arg" >> "$here/runs.log"; done
echo "--end--" >> "$here/runs.log"
out=""
prompt=no
prev=""
for arg in "$@"; do
  [ "$prev" = "-of" ] && out="$arg"
  [ "$arg" = "--prompt" ] && prompt=yes
  prev="$arg"
done
case "$mode" in
  text) cp "$here/text" "$out.txt"; exit 0 ;;
  crash-with-prompt)
    if [ "$prompt" = yes ]; then printf 'partial' > "$out.txt"; kill -ABRT $$; fi
    cp "$here/text" "$out.txt"; exit 0 ;;
  crash-always) kill -ABRT $$ ;;
  exit3) exit 3 ;;
  no-file) exit 0 ;;
  hang) echo $$ > "$here/pid"; exec sleep 60 ;;
esac
exit 9
