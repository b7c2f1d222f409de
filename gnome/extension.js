// ViZozuri's figures in GNOME Shell's top bar. It runs `vizozuri-statusbar menu ADDRESS`, so
// that every bar shows the same label: it shows the label of each line the filter writes,
// and names in the menu each figure, as waybar's tooltip does, and the GPU's address. It
// tells the filter when the menu opens and closes, as the programs the menu names are read
// only while it is open. While the GPU sleeps or rests the label says so ("GPU asleep",
// "GPU idle") and the menu says why nothing is read. When the monitor ends the label shows a
// dash, and a new run starts 10 s later, as the waybar module does.
import Clutter from 'gi://Clutter';
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import St from 'gi://St';

import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';
import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import * as PanelMenu from 'resource:///org/gnome/shell/ui/panelMenu.js';
import * as PopupMenu from 'resource:///org/gnome/shell/ui/popupMenu.js';

import {PMU_DIRECTORY, barUpdate, chooseAddress} from './choice.js';

Gio._promisify(Gio.File.prototype, 'enumerate_children_async');
Gio._promisify(Gio.FileEnumerator.prototype, 'next_files_async');
Gio._promisify(Gio.DataInputStream.prototype, 'read_line_async');
Gio._promisify(Gio.Subprocess.prototype, 'wait_async');
Gio._promisify(Gio.OutputStream.prototype, 'write_bytes_async');

const RESTART_SECONDS = 10;
const ENDED = 'GPU \u2013';
const WAITING = 'Waiting for the GPU\u2019s figures';

async function pmuNames(cancellable) {
    const directory = Gio.File.new_for_path(PMU_DIRECTORY);
    const children = await directory.enumerate_children_async('standard::name',
        Gio.FileQueryInfoFlags.NOFOLLOW_SYMLINKS, GLib.PRIORITY_DEFAULT, cancellable);
    const names = [];
    for (;;) {
        const infos = await children.next_files_async(64, GLib.PRIORITY_DEFAULT, cancellable);
        if (infos.length === 0)
            return names;
        names.push(...infos.map(info => info.get_name()));
    }
}

// readLines STREAM CANCELLABLE EACH: calls EACH with every line until the end of the stream.
async function readLines(stream, cancellable, each) {
    const lines = new Gio.DataInputStream({base_stream: stream, close_base_stream: true});
    const decoder = new TextDecoder();
    try {
        for (;;) {
            const [line] = await lines.read_line_async(GLib.PRIORITY_DEFAULT, cancellable);
            if (line === null)
                return;
            // A line read just before we stopped is not shown.
            cancellable.set_error_if_cancelled();
            each(decoder.decode(line));
        }
    } finally {
        // Closing our end is what ends the filter and the monitor behind it, when we stop.
        lines.close(null);
    }
}

function isCancelled(error) {
    return error instanceof GLib.Error && error.matches(Gio.IOErrorEnum, Gio.IOErrorEnum.CANCELLED);
}

export default class VizozuriExtension extends Extension {
    enable() {
        this._settings = this.getSettings();
        this._button = new PanelMenu.Button(0.5, this.metadata.name);
        this._label = new St.Label({text: 'GPU', y_align: Clutter.ActorAlign.CENTER});
        this._button.add_child(this._label);
        const menu = this._button.menu;
        this._figures = new PopupMenu.PopupMenuSection();
        menu.addMenuItem(this._figures);
        this._figureItems = [];
        this._state = new PopupMenu.PopupMenuItem('', {reactive: false});
        menu.addMenuItem(this._state);
        menu.addMenuItem(new PopupMenu.PopupSeparatorMenuItem());
        this._where = new PopupMenu.PopupMenuItem('', {reactive: false});
        menu.addMenuItem(this._where);
        menu.addAction('Preferences', () => this.openPreferences());
        menu.connect('open-state-changed', (_menu, open) => this._tellMenu(open));
        Main.panel.addToStatusArea(this.uuid, this._button);
        this._addressChanged = this._settings.connect('changed::address', () => this._restart());
        this._start();
    }

    disable() {
        this._stop();
        this._settings.disconnect(this._addressChanged);
        this._button.destroy();
        this._settings = this._button = this._label = this._figures = this._figureItems = null;
        this._state = this._where = null;
    }

    // _tellMenu OPEN: tells the filter whether the menu is open.
    _tellMenu(open) {
        this._requests?.write_bytes_async(new GLib.Bytes(new TextEncoder().encode(open ? 'open\n' : 'closed\n')),
            GLib.PRIORITY_DEFAULT, null).catch(error =>
            console.log(`vizozuri: could not tell the filter of the menu: ${error.message}`));
    }

    _setCommand() {
        const schemas = this.dir.get_child('schemas').get_path();
        return `gsettings --schemadir ${schemas} set ${this.metadata['settings-schema']} address`;
    }

    // _show LABEL FIGURES [STATE]: the label, one menu item for each figure, and the state
    // line where given.
    _show(label, figures, state) {
        this._label.text = label;
        while (this._figureItems.length < figures.length) {
            const item = new PopupMenu.PopupMenuItem('', {reactive: false});
            this._figures.addMenuItem(item);
            this._figureItems.push(item);
        }
        this._figureItems.forEach((item, i) => {
            item.visible = i < figures.length;
            if (item.visible)
                item.label.text = figures[i];
        });
        if (state !== undefined)
            this._state.label.text = state;
        this._state.visible = this._state.label.text !== '';
    }

    _start() {
        const cancellable = new Gio.Cancellable();
        this._cancellable = cancellable;
        this._run(cancellable).catch(error => {
            if (!isCancelled(error))
                logError(error, 'vizozuri');
        });
    }

    _stop() {
        if (this._restartTimer) {
            GLib.Source.remove(this._restartTimer);
            this._restartTimer = 0;
        }
        this._cancellable?.cancel();
        this._cancellable = null;
        // The companion passes SIGTERM on to the monitor and ends when the monitor has.
        this._process?.send_signal(15);
        this._process = this._requests = null;
    }

    _restart() {
        this._stop();
        this._start();
    }

    // One run: choose the GPU, run the filter, show its lines, and when it ends say so and
    // start again after a while.
    async _run(cancellable) {
        this._show('GPU', [], WAITING);
        const names = await pmuNames(cancellable);
        cancellable.set_error_if_cancelled();
        const choice = chooseAddress(this._settings.get_string('address'), names, this._setCommand());
        if (choice.problem) {
            console.log(`vizozuri: no GPU to show. ${choice.problem}`);
            this._where.label.text = 'No GPU chosen';
            this._show(ENDED, [], choice.problem);
            return;
        }
        this._where.label.text = `GPU at ${choice.address}${choice.chosen ? ' (the only xe GPU)' : ''}`;
        const argv = ['vizozuri-statusbar', 'menu', choice.address];
        let process;
        try {
            process = Gio.Subprocess.new(argv, Gio.SubprocessFlags.STDIN_PIPE |
                Gio.SubprocessFlags.STDOUT_PIPE | Gio.SubprocessFlags.STDERR_PIPE);
        } catch (error) {
            this._ended(choice.address, `could not start: ${error.message}`);
            return;
        }
        this._process = process;
        this._requests = process.get_stdin_pipe();
        if (this._button.menu.isOpen)
            this._tellMenu(true);
        console.log(`vizozuri: running ${argv.join(' ')} (process ${process.get_identifier()})`);
        let first = true, message = '';
        await Promise.all([
            readLines(process.get_stdout_pipe(), cancellable, line => {
                const update = barUpdate(line);
                if (first && !update.waiting) {
                    console.log(`vizozuri: ${choice.address} shows ${update.label}`);
                    first = false;
                }
                this._show(update.label, update.figures, update.waiting ? WAITING : update.rest);
            }),
            readLines(process.get_stderr_pipe(), cancellable, line => {
                message = line;
            }),
        ]);
        this._requests = null;
        await process.wait_async(cancellable);
        cancellable.set_error_if_cancelled();
        this._process = null;
        const how = process.get_if_exited() ? `with status ${process.get_exit_status()}`
            : `by signal ${process.get_term_sig()}`;
        this._ended(choice.address, `ended ${how}${message ? ` (${message})` : ''}`);
    }

    // The monitor has ended, or could not start: say so, and try again after a while.
    _ended(address, what) {
        console.log(`vizozuri: the monitor of ${address} ${what}; starting again in ${RESTART_SECONDS} s`);
        this._show(ENDED, [], `The monitor ${what}.\nTrying again in ${RESTART_SECONDS} s.`);
        this._restartTimer = GLib.timeout_add_seconds(GLib.PRIORITY_DEFAULT, RESTART_SECONDS, () => {
            this._restartTimer = 0;
            this._start();
            return GLib.SOURCE_REMOVE;
        });
    }
}
