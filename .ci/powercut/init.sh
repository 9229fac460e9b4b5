#!/bin/busybox sh
# The first process of the power-cut check's machine: loads the drivers,
# then runs each recorded scenario on its own disk (found by its serial),
# one after the other, and powers off. Each disk's writes and flushes are
# logged by qemu from the mount to the unmount.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r module; do
  insmod "/modules/$module" || echo "insmod $module failed"
done </modules/order

wanted=$(wc -l </scenarios)
tries=0
while [ "$(ls -d /sys/block/vd* 2>/dev/null | wc -l)" -lt "$wanted" ] && [ "$tries" -lt 100 ]; do
  sleep 0.1
  tries=$((tries + 1))
done

while read -r serial fs options mark command; do
  device=
  for block in /sys/block/vd*; do
    [ "$(cat "$block/serial")" = "$serial" ] && device=/dev/${block##*/}
  done
  if ! mount -t "$fs" -o "$options" "$device" /mnt; then
    echo "RESULT $serial mount-failed"
    continue
  fi
  # Another program on the same file system flushes a small file of its
  # own all along, as a database or a logger would: each of its fsyncs
  # commits the file system's journal as it stands, so the log holds the
  # run's metadata changes committed at many moments, as the file
  # system's own commit timer would commit them during a longer run.
  (while :; do echo tick >>/mnt/tick; sync /mnt/tick; sleep 0.02; done) </dev/null &
  ticker=$!
  sh -c "$command" </dev/null >/tmp/said 2>&1
  status=$?
  # The mark, past the end of the file system, written straight to the
  # device: every crash state that holds it is one of after the run.
  dd if=/mark of="$device" bs=4096 seek="$mark" count=1 oflag=direct conv=notrunc 2>/dev/null ||
    echo "mark on $serial failed"
  kill "$ticker"
  wait "$ticker" 2>/dev/null
  until umount /mnt; do sleep 0.1; done
  echo "RESULT $serial $status $(head -c 200 /tmp/said | tr '\n' ' ')"
done </scenarios
echo "ALL DONE"
poweroff -f
