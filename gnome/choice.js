// What the extension decides from plain data: which GPU to show, and what the menu says of
// a label. No shell or GObject here, so that gjs alone runs its tests.
export const PMU_DIRECTORY = '/sys/bus/event_source/devices';

// addressOfPmu('xe_0000_03_00.0') is '0000:03:00.0'; a name of another PMU gives null. The
// address is one that ViZozuri takes: hexadecimal digits of either case.
export function addressOfPmu(name) {
    const match = /^xe_([0-9a-fA-F]{4})_([0-9a-fA-F]{2})_([0-9a-fA-F]{2}\.[0-9a-fA-F])$/.exec(name);
    return match ? `${match[1]}:${match[2]}:${match[3]}` : null;
}

// chooseAddress: the address set, or else the only xe GPU's; with none or several, a
// problem that says what to run (SET_COMMAND followed by an address).
export function chooseAddress(setting, pmuNames, setCommand) {
    if (setting !== '')
        return {address: setting, chosen: false};
    const found = pmuNames.map(addressOfPmu).filter(address => address !== null).sort();
    if (found.length === 1)
        return {address: found[0], chosen: true};
    const example = found[0] ?? '0000:03:00.0';
    const what = found.length === 0
        ? `No xe GPU found in ${PMU_DIRECTORY}.`
        : `${found.length} xe GPUs found: ${found.join(', ')}.`;
    return {problem: `${what} Choose one with:\n${setCommand} ${example}`};
}

// barUpdate(LINE): what one line of `vizozuri-statusbar waybar` puts in the top bar and its
// menu. barUpdate('{"text":"GPU 300 MHz, 45 W","tooltip":"Frequency: 300 MHz\\nPower: 45
// W","class":""}') is {label: 'GPU 300 MHz, 45 W', figures: ['Frequency: 300 MHz', 'Power:
// 45 W'], waiting: false, rest: ''}: each figure named, as in waybar's tooltip. Before the
// first figures, the menu has none, and waiting is true. While the GPU sleeps or rests (class
// asleep or idle) there are no figures either, and rest is the tooltip's sentence that says
// why nothing is read. A line that is no such object is the label.
const RESTING = new Set(['asleep', 'idle']);
export function barUpdate(line) {
    let update;
    try {
        update = JSON.parse(line);
    } catch {
        return {label: line, figures: [], waiting: false, rest: ''};
    }
    const waiting = update.class === 'waiting';
    const resting = RESTING.has(update.class);
    return {
        label: update.text,
        figures: waiting || resting ? [] : update.tooltip.split('\n'),
        waiting,
        rest: resting ? update.tooltip : '',
    };
}
