// The preferences page: the PCI address of the GPU to show, empty for the only xe GPU.
import Adw from 'gi://Adw';

import {ExtensionPreferences} from 'resource:///org/gnome/Shell/Extensions/js/extensions/prefs.js';

export default class VizozuriPreferences extends ExtensionPreferences {
    fillPreferencesWindow(window) {
        const settings = this.getSettings();
        const group = new Adw.PreferencesGroup({
            title: 'GPU',
            description: 'The PCI address of the xe GPU to show, such as 0000:03:00.0 ' +
                '(ls /sys/bus/event_source/devices/ | grep \'^xe_\': xe_0000_03_00.0 is ' +
                '0000:03:00.0). Leave it empty to show the only xe GPU present.',
        });
        // Applied as a whole: each half-typed address would start a monitor that fails.
        const address = new Adw.EntryRow({
            title: 'PCI address',
            text: settings.get_string('address'),
            show_apply_button: true,
        });
        address.connect('apply', () => settings.set_string('address', address.text.trim()));
        group.add(address);
        const page = new Adw.PreferencesPage();
        page.add(group);
        window.add(page);
    }
}
